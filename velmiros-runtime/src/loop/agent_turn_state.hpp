// The state of one agent turn and its steps (`AgentTurn::State`), shared by the files of the
// turn: turn_setup.cpp (the set-up), agent_turn.cpp (the iteration head and the model call),
// turn_answers.cpp (the answers that end the turn or ask again) and turn_tool_phase.cpp (the
// tool phase). Private to the loop folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/runtime/compaction/context_budget.hpp"
#include "velmiros/runtime/drivers/deterministic_plan.hpp"
#include "velmiros/runtime/drivers/native_infer_client.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_error.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/graph_turn_writes.hpp"
#include "velmiros/runtime/hardening/loop_guard.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/loop/agent_hooks.hpp"
#include "velmiros/runtime/loop/agent_turn.hpp"
#include "velmiros/runtime/loop/planner_eligibility.hpp"
#include "velmiros/runtime/loop/turn_tools.hpp"
#include "velmiros/runtime/loop/vesk_tool_guards.hpp"
#include "velmiros/runtime/plan_executor/plan_records.hpp"
#include "velmiros/runtime/prompt/compose_segments.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/compression_metrics.hpp"

namespace velmiros::runtime {

namespace turn_steps {

// The log of the turn's steps ("velmiros_runtime::agent_loop").
const base::Logger& loop_log();
types::Message text_message(types::Role role, std::string text);
types::Message blocks_message(types::Role role, std::vector<types::ContentBlock> blocks);
types::ContentBlock tool_result_block(std::string id, std::string name, std::string content,
                                      bool is_error);
AgentLoopCounters& counters();
// Whether the turn may write to memory: the rollout rules and the controls' switches.
bool memory_write_allowed(const GraphMemoryControls& controls);

}  // namespace turn_steps

// What the tool phase knows of one call of the answer before its result block is written.
struct ToolSlot {
  std::optional<std::string> refusal;  // a ready error result
  std::optional<std::string> warning;  // the loop guard's warning for an admitted call
  std::optional<TimedToolOutcome> outcome;
};

// The result blocks of an answer's calls, in the answer's order, and whether a call was stopped.
struct ToolResults {
  std::vector<types::ContentBlock> blocks;
  bool stopped = false;
};

struct AgentTurn::State {
  explicit State(AgentLoopInputs& in)
      : inputs(in),
        unchanged_messages(std::min(in.session_unchanged_messages, in.session.messages.size())),
        session_paired(std::move(in.session_paired)),
        retry_time_left(in.time_limits.retry_budget) {
    if (session_paired.messages > unchanged_messages) session_paired = {};
  }

  AgentLoopInputs& inputs;
  // How many of the session's first messages its last save (or the load before the turn) saw
  // as they are now; the saves keep their bytes. Kept by the saves, hence mutable.
  mutable std::size_t unchanged_messages;
  // The user's message joined the session and awaits its first save (save_user_message).
  mutable bool user_message_due = false;
  // The mark of how the session's first messages pair up, left by the repair of the turn's
  // first working copy (the session's messages as they are); dropped when one of them changes.
  mutable PairedPrefix session_paired;
  // The same for the conversation in `working` (after a leading context), while its first
  // messages are the ones it was left for: `working` only grew since.
  mutable PairedPrefix working_paired;
  std::string agent_id;
  std::string system_prompt;
  std::string effective_user_message;
  std::vector<types::Message> working;
  // The previous-context text placed first in `working` (none without one).
  std::optional<std::string> leading_context;
  std::shared_ptr<GraphMemoryWriter> writer;  // for the turn's writes; none when suppressed
  std::vector<std::string> hand_allowed_env;
  PlannerEligibility planner;
  // The conversation tool gate found the turn to be conversation only.
  bool conversation_only = false;
  // The planner's snapshot carries the agent's persona, so the system prompt does not.
  bool persona_suppressed = false;
  // The prompt gate let this turn's recall read memory.
  bool recall_allowed = false;
  // The previous turn as the session shows it before this turn's message joins it: its last
  // user message's text and whether it used tools. Found once for recall and the planner.
  struct PreviousTurn {
    std::optional<std::string> user_text;
    bool used_tools = false;
  };
  std::optional<PreviousTurn> previous_turn;
  const PreviousTurn& previous_turn_seen();
  LearningSwitches learning;
  std::optional<std::string> memory_project_id;
  // The turn's graph-memory block, as it entered the system prompt.
  MemoryPromptContext memory_context;
  // With graph memory composed as segments: the system prompt before the block, and the
  // block's sections.
  std::optional<std::string> pre_graph_system_prompt;
  std::optional<std::vector<PromptSegment>> graph_memory_segments;
  // Tool calls the model asked for in this turn.
  std::uint32_t turn_tool_calls = 0;
  // The driver's vitals of the final answer, when it gave them.
  std::optional<types::CognitiveVitals> final_vitals;
  // How the user message was compressed, for the episode's trace event.
  std::optional<vesk::compression::CompressionMetrics> user_compression;

  // Loop state.
  std::uint32_t max_iterations = 0;
  std::uint32_t next_iteration = 0;
  std::uint32_t iteration = 0;
  LoopGuard guard;
  ContextBudget budget;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // What is left of the turn's time for rate-limited and overloaded model calls.
  std::chrono::milliseconds retry_time_left;
  // The tools the native inference server's session allowed for this iteration, set by the
  // planner path when its reused session carried a tool patch; none at each iteration's head.
  std::optional<std::vector<std::string>> active_infer_tool_patch;
  std::vector<std::string> offered_tool_names;
  // The definitions of those names, in the turn's order, as the last request offered them.
  ToolList offered;

  // Per-answer bookkeeping.
  std::uint32_t consecutive_max_tokens = 0;
  std::uint32_t consecutive_silent_failures = 0;
  std::uint32_t no_reply_nudges = 0;
  std::uint32_t consecutive_all_blocked = 0;
  bool tools_used_this_turn = false;
  std::set<std::string> executed_tool_names;
  std::optional<std::string> last_error_tool;
  std::optional<std::string> last_error_summary;
  std::vector<TurnTrajectoryStep> trajectory;
  // What the agent-language tools proved or refused this turn.
  std::optional<VeskFailure> vesk_failure;
  std::optional<VeskProvenance> vesk_provenance;
  StrictValidation vesk_strict;

  AgentLoopResult result;

  const types::AgentManifest& manifest() const { return inputs.manifest; }
  memory::Session& session() const { return inputs.session; }

  void phase(LoopPhase::Kind kind, std::string tool = {}) const {
    if (inputs.on_phase) inputs.on_phase(LoopPhase{kind, std::move(tool)});
  }
  void reply_phase(ReplyPhase::Kind kind, std::string tool = {}) const {
    if (inputs.on_reply_phase) inputs.on_reply_phase(ReplyPhase{kind, std::move(tool)});
  }

  // `working` repaired: while it still begins with the previous-context text, the fold of the
  // conversation's first message into that text is how it reaches the model, not a mend.
  std::vector<types::Message> repaired_working() const;

  void push_both(const types::Message& message) {
    session().messages.push_back(message);
    working.push_back(message);
  }

  // The session's first messages are as its last save (or load) saw them up to `index`: an
  // in-place change or removal there was made.
  void note_session_changed(std::size_t index) const {
    unchanged_messages = std::min(unchanged_messages, index);
    if (index < session_paired.messages) session_paired = {};
  }

  // `user_message_only`: the save before the model call, of the session with the user's message
  // just appended; when the row holds the rest as it was seen, only that message is written
  // (kept apart until the turn's next save, see SessionStore::encode_pending_message).
  std::expected<void, std::string> save_session(bool user_message_only = false) const {
    // A save of the whole session comes after the user's message's own, as it would have
    // when that one ran at the start of the turn.
    if (!user_message_only) save_user_message();
    // Encoded here, so that the workers need no copy of the messages.
    auto encoded = [&]() -> memory::MemoryResult<memory::EncodedSession> {
      if (user_message_only) {
        auto pending = memory::SessionStore::encode_pending_message(session(), unchanged_messages);
        if (!pending) return std::unexpected(std::move(pending.error()));
        if (*pending) return std::move(**pending);
      }
      return memory::SessionStore::encode_session(session(), unchanged_messages);
    }();
    if (!encoded) return std::unexpected(encoded.error().text());
    // A pending message leaves the row as it was seen, and so what the next save may keep.
    const std::size_t saving =
        encoded->pending_message ? unchanged_messages : session().messages.size();
    const auto limit = inputs.time_limits.session_save;
    // Saved on this thread when the limit can be kept here: every wait of the save but the one
    // for the write lock (at most the busy time-out) ends at the limit, and so do its
    // statements. The save leaves its sync state in the session itself.
    if (const auto lock_wait = inputs.substrate.pool()->settings().writer_wait;
        lock_wait && *lock_wait < limit) {
      auto saved = memory::run_within(limit, {}, *lock_wait, [&] {
        return inputs.substrate.save_session_here(session(), std::move(*encoded));
      });
      if (!saved) return std::unexpected(saved.error().text());
      unchanged_messages = saving;
      return {};
    }
    auto saved = inputs.substrate.save_session_async(session(), std::move(*encoded)).wait(limit);
    if (!saved) return std::unexpected(saved.error().text());
    // The save ran on a copy; without its sync state the next save would append the messages
    // of this one a second time.
    session().sync = std::move(*saved);
    unchanged_messages = saving;
    return {};
  }

  // A reply the turn wrote itself never came from the model's stream: a streaming turn sends
  // it whole. Best effort: the reply is returned anyway.
  void stream_own_reply(const std::string& reply) const {
    if (inputs.streaming && inputs.stream_events && !reply.empty()) {
      (void)inputs.stream_events->send(stream_events::TextDelta{reply});
    }
  }

  // A log text of the streaming turn that has a twin in the plain one says which it is.
  std::string_view by_mode(std::string_view plain, std::string_view streaming) const {
    return inputs.streaming ? streaming : plain;
  }

  // The warning is the text with the error in it, and nothing else.
  void save_or_warn(std::string_view warning, bool user_message_only = false) const {
    if (auto saved = save_session(user_message_only); !saved) {
      turn_steps::loop_log().warn(fmt::format(fmt::runtime(std::string(warning)), saved.error()));
    }
  }

  // The save of the user's message on its own, once per turn: while the first model request is
  // on its way, or before anything else of the turn goes on.
  void save_user_message() const {
    if (!std::exchange(user_message_due, false)) return;
    save_or_warn("Failed to save the user's message at the start of the turn: {}", true);
  }

  // A refused tool call, for the memory graph's failure learning.
  void record_failure(std::string_view kind, std::string_view tool, std::string_view text) const {
    auto& counts = failure_learning_counters();
    if (!learning.failure_learning) {
      counts.skipped_policy.fetch_add(1);
    } else if (!writer) {
      counts.skipped_no_graph_writer.fetch_add(1);
    } else {
      writer->record_failure(kind, tool, text);
    }
  }

  // A tool that answered with an error, for the memory graph's failure learning.
  void record_tool_error(std::string_view tool, std::string_view text) const {
    auto& counts = failure_learning_counters();
    if (!learning.failure_learning) {
      counts.skipped_policy.fetch_add(1);
    } else if (!writer) {
      counts.skipped_no_graph_writer.fetch_add(1);
    } else {
      writer->record_tool_error(tool, text);
    }
  }

  // The event's data is made only when there are hooks to be told: a turn without them would
  // copy the whole system prompt (and a tool's whole result) for nobody.
  template <class MakeData>
  void fire(HookEvent event, MakeData&& make_data) const {
    if (!inputs.hooks) return;
    // Only BeforeToolCall may veto; for every other event a handler's refusal changes nothing.
    (void)fire_hook(*inputs.hooks, HookContext{manifest().name, agent_id, event, make_data()});
  }

  AgentLoopOutput finish(std::string response, AgentLoopOutcome outcome, std::uint32_t iterations) {
    settle_result(std::move(response), outcome, iterations);
    return std::move(result);
  }
  // The same for a step whose caller may go on: the result is moved once, into the optional.
  std::optional<AgentLoopOutput> finish_step(std::string response, AgentLoopOutcome outcome,
                                             std::uint32_t iterations) {
    settle_result(std::move(response), outcome, iterations);
    return std::optional<AgentLoopOutput>(std::in_place, std::in_place, std::move(result));
  }
  void settle_result(std::string response, AgentLoopOutcome outcome, std::uint32_t iterations) {
    result.response = std::move(response);
    result.outcome = outcome;
    result.iterations = iterations;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    result.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    result.planner_eligible = planner.eligible;
    result.session_unchanged_messages = unchanged_messages;
    result.session_paired = std::move(session_paired);
  }
  // The end of an answered turn that reused learned procedures, made once the turn's episode is
  // written: their fitness and counts move, and a failed turn proposes a patch for each
  // (turn_procedure_reuse.cpp). Nothing reaches the reply. Empty when nothing was reused; the
  // report holds copies, so it may run after the turn.
  std::function<void()> procedure_reuse_report(AgentLoopOutcome outcome) const;

  // A stopped turn keeps what it has: the user message and every complete round are saved.
  AgentLoopOutput stopped() {
    save_or_warn("Failed to save session on stop: {}");
    return std::unexpected(
        AgentLoopError{AgentLoopError::Kind::Stopped, "the caller stopped the turn"});
  }

  void telemetry_event(std::string_view kind, nlohmann::json payload) const {
    if (inputs.telemetry)
      memory::record_conversation_event(*inputs.telemetry, kind, std::move(payload));
  }

  // The turn's first events in the conversation telemetry: who asks what of which model, and
  // the native-inference state the turn starts from.
  void emit_turn_start_event(std::string_view agent_name, std::string_view agent_id,
                             std::string_view session_id, std::string_view provider,
                             std::string_view model, nlohmann::json user_message) const;
  void emit_infer_snapshot_event(nlohmann::json control_plane, nlohmann::json tool_patch) const;
  // One completion: its stop reason, usage, text preview and the calls it asked for.
  void emit_llm_completion_event(std::uint32_t iteration, std::string_view api_model,
                                 const CompletionResponse& response) const;

  // The start of an iteration, counted from 0, in the turn's conversation telemetry.
  void record_loop_iteration_event() const {
    telemetry_event("loop_iteration",
                    {{"iteration", iteration}, {"max_iterations", max_iterations}});
  }

  // A loop guard's intervention ("block", "circuit_break", "early_exit_all_blocked").
  void record_loop_telemetry_event(std::string_view kind, std::optional<std::string_view> tool,
                                   std::string_view message) const {
    telemetry_event("loop_guard",
                    {{"kind", kind},
                     {"tool_name", tool ? nlohmann::json(*tool) : nlohmann::json(nullptr)},
                     {"message", std::string(text::utf8_prefix(message, 8000))},
                     {"iteration", iteration}});
  }

  // Counts calls of MCP tools, the language server's apart, in the product telemetry.
  void record_mcp_tool_outcome(std::string_view tool, bool is_error) const {
    if (!inputs.kernel) return;
    std::string_view key;
    if (tool.size() > 8 && tool.starts_with("mcp_vesk_")) {
      key = is_error ? "mcp_vesk_err" : "mcp_vesk_ok";
    } else if (tool.size() >= 4 && tool.starts_with("mcp_")) {
      key = is_error ? "mcp_other_err" : "mcp_other_ok";
    } else {
      return;
    }
    inputs.kernel->record_product_telemetry("mcp_tool_outcomes.jsonl",
                                            nlohmann::json{{"tool_outcome_key", key}});
  }

  // Set-up steps.
  void start_turn();
  void seed_recovery_patterns() const;
  void recall_and_base_prompt();
  void decide_planner();
  // Whether the planner's snapshot will carry the persona (only for a planner-eligible turn).
  void snapshot_preflight();
  // The memory-graph block, the missions, the persona line and the readiness fact.
  void memory_graph_blocks();
  // The planner path of the first iteration (turn_planner.cpp): the answer of a completed
  // plan, or nothing when the iteration goes on to the model call.
  std::optional<AgentLoopOutput> planner_answer();
  // The agent's snapshot with its recent memory-graph nodes; nothing when the graph was not
  // free in time or could not be read (the turn goes on without the planner).
  std::optional<AgentSnapshot> planner_snapshot(const std::vector<std::string>& tool_names,
                                                const PolicyCaps& caps);
  InferRequest planner_request(const AgentSnapshot& snapshot);
  std::optional<AgentLoopOutput> run_plan(InferRequest request, const NativeInferClient& client,
                                          DeterministicPlan plan, AgentSnapshot snapshot,
                                          std::vector<std::string> follow_ups);
  // A "planner" phase change on the turn's stream, when it has one.
  void planner_phase(std::string_view detail) const;
  // One plan step's tool through the turn's dispatch, under the tool's time limit.
  std::expected<nlohmann::json, PlanStepError> run_plan_step(const std::string& step_id,
                                                             const std::string& tool,
                                                             const nlohmann::json& args,
                                                             const std::vector<std::string>& names);
  GraphMemoryResult<void> planner_step_episode_hook(
      const std::string& plan_id, std::uint32_t step_seq, const std::string& step_id,
      const std::string& tool, const nlohmann::json& args, const nlohmann::json& output) const;
  // A completed plan's graph writes, made nodes of the agent's graph.
  void apply_plan_graph_writes(const std::vector<vesk::memory::GraphWrite>& writes);
  std::optional<std::string> synthesise_plan_answer(const DeterministicPlan& plan,
                                                    const PlanRunOutcome& outcome);
  void compress_user_message();
  void build_working_history();
  void score_turn_prompt();
  void init_loop_state();
  // False when a human denied the language-runtime engine or could not be asked.
  bool runtime_engine_approved() const;

  // Iteration head steps.
  void apply_sticky_slash_command();
  void apply_queued_input();
  // Who asks for the iteration's tools: only the model call's request counts a turn under a
  // sticky workflow, so that the planner's look at them does not count it once more.
  enum class ToolOffer : std::uint8_t { ModelCall, Planner };
  ToolList offered_tools(ToolOffer offer = ToolOffer::ModelCall);

  // Answer steps.
  std::optional<AgentLoopOutput> end_turn_answer(const CompletionResponse& response);
  std::optional<AgentLoopOutput> accept_final(std::string final_text,
                                              const CompletionResponse& response);
  // What the turn leaves in the agent's memory graph after its answer.
  GraphTurnWrites graph_turn_writes(const std::vector<std::string>& tools_used);
  std::optional<AgentLoopOutput> tool_phase(const CompletionResponse& response);
  std::optional<AgentLoopOutput> max_tokens_answer(const CompletionResponse& response);
  AgentLoopOutput max_iterations_exit();

  // Tool phase steps (turn_tool_phase.cpp).
  void store_tool_answer(const CompletionResponse& response);
  std::optional<AgentLoopOutput> admit_tool_calls(const std::vector<ToolCall>& calls,
                                                  const std::vector<std::size_t>& answered_by,
                                                  std::vector<ToolSlot>& slots,
                                                  std::vector<std::size_t>& admitted);
  void run_admitted_calls(const std::vector<ToolCall>& calls,
                          const std::vector<std::size_t>& admitted, std::vector<ToolSlot>& slots);
  // The steps the calls left in their slots, appended to the turn's trajectory in slot order.
  void merge_trajectory_steps(std::shared_ptr<TrajectoryBuffer> steps);
  ToolResults tool_result_blocks(const std::vector<ToolCall>& calls,
                                 const std::vector<std::size_t>& answered_by,
                                 std::vector<ToolSlot>& slots);
  std::string tool_result_text(const ToolCall& call, ToolSlot& slot, bool& is_error,
                               bool& stopped_here);
  std::optional<AgentLoopOutput> all_blocked_exit(std::vector<types::ContentBlock>& results);
  void append_tool_results(std::vector<types::ContentBlock> results);
  // The agent-language guards (loop/turn_vesk_guards.cpp): a run refused before it runs, the
  // batch's verdicts noted, and a turn held back from ending while a failure is pending.
  std::optional<std::string> vesk_run_refusal(const ToolCall& call) const;
  void note_vesk_batch(const std::vector<ToolCall>& calls,
                       const std::vector<types::ContentBlock>& results);
  // A silent answer while a failure is pending: the repair prompt, without limit.
  void vesk_silent_repair();
  // An answer while a failure is pending: true when the repair prompt was sent; else the answer
  // became the safe failure reply and the turn's outcome says so.
  bool vesk_finish_repair(std::string& final_text);
};

}  // namespace velmiros::runtime
