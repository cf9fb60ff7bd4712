// The points where an agent turn reaches services that are built apart from it: the kernel
// (KernelHandle, declared in kernel_handle.hpp), tool execution (ToolDispatch), the agent's memory
// graph (GraphMemoryWriter) and the hardening steps around a turn (TurnHardening). Each has a
// default that is correct on its own, so that a turn runs whole before the fuller services are
// plugged in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/hardening/fallback_error.hpp"
#include "velmiros/runtime/hardening/loop_guard.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/llm/completion.hpp"
#include "velmiros/runtime/llm/driver_config.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/memory_prompt/memory_prompt_context.hpp"
#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::types {
struct AgentManifest;
}
namespace velmiros::memory {
struct ConversationRunHandle;
}

namespace vesk::memory {
struct VeskMemoryNode;
struct MemorySnapshotLimits;
}  // namespace vesk::memory

namespace velmiros::runtime {

// The graph memory's records, which its writer below takes and gives (graph_memory/).
struct GraphMemoryControls;
struct SessionToolUse;

class ToolGrantStore;
class SharedOrchestrationContext;
struct TrajectoryBuffer;

// What one tool call is given besides its name and input.
struct ToolCallContext {
  std::string tool_use_id;
  std::string caller_agent_id;
  // The turn's chat session; the language server's wizard state travels per session.
  std::optional<base::Uuid> session_id;
  std::shared_ptr<KernelHandle> kernel;
  // The tool names offered to the model in this iteration.
  std::vector<std::string> allowed_tools;
  // The environment variables that hand tools may see (the manifest's `hand_allowed_env`).
  std::vector<std::string> hand_allowed_env;
  // Ends when the call's time limit passes or the turn is stopped; a tool that waits must
  // wake on it.
  std::stop_token stop;
  // Hold the call's time limit while it waits for a human decision (the decision has its own
  // time-out), and start it again from now once the decision has come, so that the call gets
  // its whole limit for the work that follows.
  std::function<void()> hold_time_limit;
  std::function<void()> restart_time_limit;
  // The one-time tool grants of the turn; emptied when a turn begins.
  std::shared_ptr<ToolGrantStore> tool_grants;
  // The turn's conversation telemetry, for the tool events; none: not written.
  std::shared_ptr<memory::ConversationRunHandle> telemetry;
  // The orchestration context of the turn, the same for all its calls; none outside one.
  std::shared_ptr<SharedOrchestrationContext> orchestration_context;
  // The turn's step list and this call's entry in it; none: the call leaves no step.
  std::shared_ptr<TrajectoryBuffer> trajectory;
  std::size_t trajectory_index = 0;
};

// The result of one tool call as the tool gave it.
struct ToolExecution {
  std::string content;
  bool is_error = false;
};

// How a turn runs its tools. A failure of `execute` is an error result, not an exception.
// `execute` runs on a thread of its own and is called from several threads at once for a batch
// of read-only calls. `time_limit` bounds one call; the loop asks a call that passes it to stop
// (through the context's stop token) and abandons it.
struct ToolDispatch {
  std::function<ToolExecution(const ToolCall& call, const ToolCallContext& context)> execute;
  std::function<std::chrono::milliseconds(std::string_view tool_name)> time_limit;
};

// Time limit of a tool call when the dispatch names none.
inline constexpr std::chrono::milliseconds kDefaultToolTimeLimit{std::chrono::seconds(300)};

// "Unknown tool: {}" for every call: the dispatch of a turn that was given no tools.
ToolDispatch no_tools_dispatch();

// One episode of a turn as the memory graph receives it.
struct EpisodeRecord {
  std::string agent_id;
  std::string session_id;
  std::string user_message;
  std::string response;
  std::vector<std::string> tools_used;
  std::vector<std::string> tags;
  std::optional<std::string> trace_id;
  // The agent's memory project, when project scoping is on.
  std::optional<std::string> project_id;
  // How the turn's user message was compressed, with the agent's adaptive-eco state.
  std::optional<nlohmann::json> trace_event;
  // The answer's cognitive vitals: gate ("pass", "warn", "fail"), phase and trust.
  std::optional<std::string> vitals_gate;
  std::optional<std::string> vitals_phase;
  std::optional<float> vitals_trust;
};

struct TurnFact {
  std::string text;
  float confidence = 0.0f;
};

struct TurnPatternCandidate {
  std::string name;
  std::vector<std::string> tool_sequence;
  float confidence = 0.0f;
};

// One executed tool call as a step of the turn's trajectory, as the tool dispatcher recorded
// it. A step made from a tool name alone has no id, time or telemetry.
struct TurnTrajectoryStep {
  std::string tool;
  std::uint64_t duration_ms = 0;
  bool success = true;
  std::optional<std::string> error;
  std::string step_id;            // "s_<slot>_<tool use id>"; empty when not recorded
  std::int64_t timestamp_ms = 0;  // Unix milliseconds when the call ended; 0 when not recorded
  std::optional<nlohmann::json> tool_telemetry;
};

struct TrajectoryRecord {
  std::string session_id;
  std::optional<std::string> episode_id;
  std::vector<TurnTrajectoryStep> steps;
  std::uint64_t duration_ms = 0;
  std::string outcome;  // "success", "failure", "aborted", "partial_success"
  // The turn's signals (vitals trust, compression score, selected procedures); none without any.
  std::optional<nlohmann::json> frame_vars;
  // The project named by the environment for trajectories, as given (the node trims it).
  std::optional<std::string> project_id;
  // The agent program's source or bundle hash, when one is known.
  std::optional<std::string> vesk_source_hash;
  // The change of the agent's vitals trust since its last turn with vitals.
  std::optional<float> fitness_delta;
};

// The agent's recent memory-graph nodes that a planner's agent snapshot carries, each list
// newest first. The node type is complete wherever the lists are used.
struct SnapshotMemoryNodes {
  std::vector<vesk::memory::VeskMemoryNode> persona;
  std::vector<vesk::memory::VeskMemoryNode> episodic;
  std::vector<vesk::memory::VeskMemoryNode> semantic;
  std::vector<vesk::memory::VeskMemoryNode> procedural;
};
// Why a snapshot's nodes were not read: the graph was not free in time, or a query failed.
struct SnapshotNodesError {
  enum class Kind { LockTimeout, Query };
  Kind kind = Kind::Query;
  std::string text;  // the store's error of a failed query
};
// What writing a list of nodes did.
struct NodeWritesOutcome {
  bool lock_timed_out = false;  // nothing was written
  std::size_t written = 0;
  std::vector<std::string> failures;  // one text per node whose write failed, in list order
};

// The agent's memory graph as a turn writes to it. Each operation reports its own failures;
// none of them can fail a turn.
class GraphMemoryWriter {
 public:
  virtual ~GraphMemoryWriter() = default;
  // The id of the episode written, or nullopt when the write failed.
  virtual std::optional<std::string> record_episode(const EpisodeRecord& episode) = 0;
  // The facts and the optional tool pattern of an accepted exchange.
  virtual std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
      const EpisodeRecord& episode) = 0;
  virtual void record_fact(const TurnFact& fact, const std::vector<std::string>& tags,
                           const std::string& episode_id) = 0;
  // True when the pattern was written. `auto_submit` is the turn's learning switch that allows a
  // pattern this write promotes to be proposed on its own.
  virtual bool record_pattern(const TurnPatternCandidate& pattern, bool auto_submit) = 0;
  // From hold_pattern_proposals on, a pattern the writes promote waits for
  // submit_held_pattern_proposals before it goes to the proposal gate: a turn proposes what it
  // promoted once its trajectory is written. By default nothing waits.
  virtual void hold_pattern_proposals() {}
  virtual void submit_held_pattern_proposals() {}
  virtual void record_trajectory(const TrajectoryRecord& trajectory) = 0;
  // A refused tool call: kind "block", "circuit_break", "hook_blocked" or "param_validation".
  virtual void record_failure(std::string_view kind, std::string_view tool_name,
                              std::string_view text) = 0;
  // The turn's graph-memory block from what the graph holds; empty for a graph that keeps
  // nothing.
  virtual MemoryPromptContext recall(const GraphMemoryControls& controls,
                                     std::string_view user_message, bool failure_learning);
  // A tool that ran and answered with an error.
  virtual void record_tool_error(std::string_view tool_name, std::string_view text) {
    // The default keeps nothing.
    (void)tool_name, (void)text;
  }
  // A fact learned from a tool's guidance, in the turn's memory project.
  virtual void record_hint_fact(std::string fact, float confidence, std::vector<std::string> tags) {
    // The default keeps nothing.
    (void)fact, (void)confidence, (void)tags;
  }
  // The session goal and missions of the agent: kept current and appended to the prompt.
  virtual void missions_block(std::string_view message, const SessionToolUse& tool_use,
                              std::string& prompt, bool mission_enabled, bool writes_allowed) {
    // The default keeps nothing.
    (void)message, (void)tool_use, (void)prompt, (void)mission_enabled, (void)writes_allowed;
  }
  // The persona traits line of the prompt ("\n\n[Persona traits active: ...]"), or nothing.
  virtual std::optional<std::string> persona_traits_line() { return std::nullopt; }
  // The tool calls of one model response, and the end of the turn, for the session goal.
  virtual void count_goal_tool_calls(std::uint32_t /*tool_calls*/) {}
  virtual void finalize_goal_turn(std::string_view message, std::uint32_t tool_calls) {
    // The default keeps nothing.
    (void)message, (void)tool_calls;
  }
  // Runs `writes` (calls of this writer on this thread) so that they are stored together, as
  // one write of the graph where it can; by default one after the other.
  virtual void write_together(const std::function<void()>& writes) { writes(); }
  // The background pass after the turn's writes.
  virtual void start_post_turn_pass(bool streaming, std::vector<std::string> tools) {
    // The default keeps nothing.
    (void)streaming, (void)tools;
  }
  // The turn the next writes belong to: its session, memory project and trace.
  virtual void begin_turn(std::optional<std::string> session_id,
                          std::optional<std::string> project_id,
                          std::optional<std::string> trace_id) {
    // The default keeps nothing.
    (void)session_id, (void)project_id, (void)trace_id;
  }
  // The agent's nodes of the four snapshot kinds within the limits' windows, of this agent or
  // of nobody, read with the graph to itself; waits at most `wait` for it. A graph that keeps
  // nothing has none.
  virtual std::expected<SnapshotMemoryNodes, SnapshotNodesError> snapshot_nodes(
      const vesk::memory::MemorySnapshotLimits& limits, std::chrono::milliseconds wait);
  // Writes `nodes` one by one in order with the graph to itself, waiting at most `wait` for
  // it; a node whose write fails is left out and the others are still written. A graph that
  // keeps nothing writes none.
  virtual NodeWritesOutcome write_nodes(const std::vector<vesk::memory::VeskMemoryNode>& nodes,
                                        std::chrono::milliseconds wait);
  // The episode of a completed plan step, its tool calls `tools` and its trace event: written
  // as it is, linked to no other episode and announced to nobody; the node's id or the store's
  // error text. A graph that keeps nothing writes none and answers an empty id.
  virtual std::expected<std::string, std::string> record_planner_step_episode(
      std::vector<std::string> tools, const nlohmann::json& trace_event);
};

// Until the memory graph exists: accepts every write and stores nothing. Episodes get a fresh
// id so that the steps after them run as they will with a real graph; a pattern is reported as
// not written, so that nothing is marked as seeded into a graph that keeps nothing.
class NullGraphMemoryWriter final : public GraphMemoryWriter {
 public:
  std::optional<std::string> record_episode(const EpisodeRecord& episode) override;
  std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
      const EpisodeRecord& episode) override;
  void record_fact(const TurnFact&, const std::vector<std::string>&, const std::string&) override {}
  bool record_pattern(const TurnPatternCandidate&, bool) override { return false; }
  void record_trajectory(const TrajectoryRecord&) override {}
  void record_failure(std::string_view, std::string_view, std::string_view) override {}
};

// A corrective prompt for an answer that claims an action it did not perform.
struct ClaimedActionCorrection {
  std::string warning;      // the log line
  std::string instruction;  // the user message sent to the model
  bool clears_executed_tools = true;
  std::string streaming_warning;  // the log line of a streaming turn; `warning` when empty
};

// What the claimed-action guards look at.
struct ClaimedActionCheck {
  std::string_view user_text;
  std::string_view final_text;
  const std::set<std::string>& executed_tools;
  bool tools_used_this_turn = false;
  std::uint32_t iteration = 0;
};

// What the tool gate decides from.
struct ToolGateInput {
  const types::AgentManifest& manifest;
  // The session's messages, this turn's included.
  const std::vector<types::Message>& messages;
  const std::string& system_prompt;
  std::optional<std::int64_t> last_tool_activity_unix_ms;
  std::string_view last_user_text;
};

// The model call of last resort after the primary stays rate limited or overloaded: the
// response and the model that gave it, or why there is none.
using FreeTierFallback =
    std::function<std::expected<std::pair<CompletionResponse, std::string>, FallbackError>(
        const CompletionRequest&)>;

// The hardening steps of a turn. A turn takes one value per turn, so a step may keep state
// across the iterations of that turn in its closure.
struct TurnHardening {
  // Tool calls the model wrote as text; default: none.
  std::function<std::vector<ToolCall>(std::string_view text,
                                      const std::vector<types::ToolDefinition>& offered)>
      recover_text_tool_calls;
  // Default: no free-tier fallback.
  FreeTierFallback free_tier_fallback;
  // A hint after repeated tool errors (the phase's result blocks and its approval denials);
  // default: none.
  std::function<std::optional<std::string>(const std::vector<types::ContentBlock>& results,
                                           std::size_t denied)>
      tool_error_hint;
  // Default: no guard fires.
  std::function<std::optional<ClaimedActionCorrection>(const ClaimedActionCheck& check)>
      claimed_action;
  // True when the model gets no tools this iteration; default: the host conversation tool
  // gate (small talk gets no tools).
  std::function<bool(const ToolGateInput& input)> suppress_tools;
  // A refusal for a call that lacks required arguments; default: none.
  std::function<std::optional<std::string>(const ToolCall& call,
                                           const types::ToolDefinition& definition)>
      check_required_params;
  // A note for the model on a finished call (the result as the tool gave it), appended after
  // the loop-guard marker; it may count outcomes in the turn's loop guard. Default: none.
  std::function<std::optional<std::string>(LoopGuard& guard, const ToolCall& call,
                                           std::string_view result)>
      result_note;
};

// Fills every unset step of `hardening` with its default; the defaults read their switches
// through `env`.
TurnHardening with_default_hardening(TurnHardening hardening, const EnvLookup& env);

}  // namespace velmiros::runtime
