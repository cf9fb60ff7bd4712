// The non-streaming agent turn: what the kernel hands one turn of an LLM agent, what the turn
// returns, and run_agent_loop, which runs it. The steps of a turn are in agent_turn.hpp, where
// the streaming turn finds them too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/bounded_channel.hpp"
#include "velmiros/memory/usage/eco_counterfactual.hpp"
#include "velmiros/memory/usage/prompt_accounting.hpp"
#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/memory_block.hpp"
#include "velmiros/runtime/graph_memory/missions_block.hpp"
#include "velmiros/runtime/llm/completion.hpp"
#include "velmiros/runtime/llm/embedding_driver.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"
#include "velmiros/runtime/loop/agent_hooks.hpp"
#include "velmiros/runtime/loop/reply_directives.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/config/runtime_limits.hpp"
#include "velmiros/types/models/model_catalog_entry.hpp"
#include "velmiros/types/models/token_usage.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::memory {
class MemorySubstrate;
struct Session;
struct ConversationRunHandle;
}  // namespace velmiros::memory

namespace velmiros::runtime {

class McpConnectionList;
class DeferredGraphTurn;

// How a turn ended.
enum class AgentLoopOutcome : std::uint8_t {
  Completed,
  Silent,
  FailedSafely,
  BlockedByLoopGuard,
  ProviderFailure,
  MaxContinuations,
  MaxIterations,
  VeskAuthoringUnresolved,
  PlannerCompleted,
};

// "Completed", "Silent", ...: the outcome's name.
std::string_view agent_loop_outcome_name(AgentLoopOutcome outcome);

// Progress of a turn as its caller's phase callback sees it. This turn reports Thinking before
// every model call, ToolUse before each admitted tool call and Done at its end.
struct LoopPhase {
  enum class Kind : std::uint8_t { Thinking, Preparing, Streaming, Done, ToolUse };
  Kind kind = Kind::Thinking;
  std::string tool_name;  // ToolUse: cleaned of control characters, at most 64 characters
  friend bool operator==(const LoopPhase&, const LoopPhase&) = default;
};

// A phase of the reply as a chat channel shows it on the user's message, in the channel's order
// of phases. This turn reports Queued at the head of every iteration, ToolUse before each
// admitted tool call and Writing once its answer stands.
struct ReplyPhase {
  enum class Kind : std::uint8_t { Queued, Thinking, ToolUse, Writing, Done, Error };
  Kind kind = Kind::Queued;
  std::string tool_name;  // ToolUse: cleaned of control characters, at most 64 characters
  friend bool operator==(const ReplyPhase&, const ReplyPhase&) = default;
};

// A turn that could not give a reply.
struct AgentLoopError {
  enum class Kind : std::uint8_t {
    LlmDriver,  // the model call failed after its retries and fallbacks
    Internal,   // the loop guard broke the circuit
    Memory,     // the session could not be saved at the end of the turn
    Stopped,    // the caller asked the turn to stop
  };
  Kind kind = Kind::Internal;
  std::string message;

  // "LLM driver error: ...", "Internal error: ...", "Memory error: ...", "Turn stopped: ...".
  std::string text() const;
  friend bool operator==(const AgentLoopError&, const AgentLoopError&) = default;
};

// One executed tool call of a turn, as the message reply lists it.
struct TurnToolCall {
  std::string name;
  std::string input;  // the arguments as JSON text
  std::string result;
  bool is_error = false;
};

struct AgentLoopResult {
  std::string response;  // empty for a silent turn
  types::TokenUsage total_usage;
  // Over the turn's model calls, as their providers reported them: input tokens written to the
  // provider's prompt cache, and those served from it.
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint32_t iterations = 0;
  std::optional<double> cost_usd;
  // What the provider itself reported as charged over the turn's model calls; none when no
  // call reported a charge.
  std::optional<double> provider_charged_usd;
  bool silent = false;
  std::optional<ReplyDirectives> directives;
  AgentLoopOutcome outcome = AgentLoopOutcome::Completed;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> llm_fallback_note;
  std::optional<std::string> fallback_provider;
  std::optional<std::string> fallback_model;
  std::uint8_t compression_savings_pct = 0;
  std::optional<std::string> compressed_input;
  std::optional<float> compression_semantic_score;
  std::optional<float> adaptive_confidence;
  std::optional<memory::EcoCounterfactual> eco_counterfactual;
  std::optional<std::string> adaptive_eco_effective_mode;
  std::optional<std::string> adaptive_eco_recommended_mode;
  std::optional<std::vector<std::string>> adaptive_eco_reason_codes;
  // The language-runtime prelude's telemetry as compact JSON text; none when it did not run.
  std::optional<std::string> vesk_runtime_telemetry;
  bool planner_eligible = false;
  // What the graph-memory block cost in prompt tokens; none for a turn without a block.
  std::optional<memory::PromptReceipt> prompt_receipt;
  std::vector<TurnToolCall> tools;  // in the order they ran
  // The conversation text to remember, left to the caller by a loop whose caller saves the
  // completed answer (AgentLoopInputs::caller_saves_answer); none when nothing is to be stored.
  struct Remembered {
    std::string text;
    std::optional<std::vector<float>> embedding;
  };
  std::optional<Remembered> remember;
  // The turn's graph writes, left to the caller by a loop whose caller saves the completed
  // answer: journalled with the turn's rows and started after them (DeferredGraphTurn::start);
  // let go unstarted, they are written then. None when they were written already or there are
  // none.
  std::shared_ptr<DeferredGraphTurn> graph_turn;
  // How many of the session's first messages the loop left as its last save of the session
  // (or the load before the turn, AgentLoopInputs::session_unchanged_messages) saw them.
  std::size_t session_unchanged_messages = 0;
  // The mark of how the session's first messages pair up (see PairedPrefix), for the next turn
  // while they stay as they are; none when one of them changed.
  PairedPrefix session_paired;
};

using AgentLoopOutput = std::expected<AgentLoopResult, AgentLoopError>;

// Texts the user queued while the turn runs ("/btw" context and "/redirect" directives).
using TurnTextQueue = base::BoundedChannel<std::string>;

// Time limits of the waits of one turn.
struct TurnTimeLimits {
  std::chrono::milliseconds llm_call{std::chrono::minutes(5)};
  std::chrono::milliseconds session_save{std::chrono::seconds(30)};
  std::chrono::milliseconds memory_recall{std::chrono::seconds(10)};
  // The longest wait between two attempts of a rate-limited model call.
  std::chrono::milliseconds max_retry_wait{std::chrono::seconds(30)};
  // The most time one turn spends on model calls refused as rate limited or overloaded and on
  // the waits after them, its model calls together: no retry begins once the next wait would
  // pass it, so the agent's next message is not held behind a provider that keeps refusing.
  std::chrono::milliseconds retry_budget{std::chrono::seconds(60)};
};

// Everything one turn is given. References stay borrowed for the whole turn.
struct AgentLoopInputs {
  const types::AgentManifest& manifest;
  memory::Session& session;
  const memory::MemorySubstrate& substrate;
  std::string user_message;
  SharedLlmDriver driver;
  // The manifest's system prompt handed over by a caller that needs it no more (its manifest
  // then holds none), so that the turn does not copy it; none: the manifest's is copied.
  std::optional<std::string> system_prompt;
  // Stored as the user message instead of the text when given.
  std::optional<std::vector<types::ContentBlock>> user_blocks;
  std::shared_ptr<KernelHandle> kernel;
  std::shared_ptr<const EmbeddingDriver> embedding;
  const HookRegistry* hooks = nullptr;
  std::optional<types::OrchestrationContext> orchestration;
  // The context as every tool call of the turn shares it; made from `orchestration` when the
  // turn begins (none without one).
  std::shared_ptr<SharedOrchestrationContext> shared_orchestration;
  types::RuntimeLimitsConfig limits;
  std::optional<types::ModelTier> model_tier;
  // The turn's tools, in offer order; shared with the requests made from them.
  ToolList tools;
  std::optional<types::Visibility> visibility;
  std::optional<std::uint64_t> context_window_tokens;
  std::function<void(const LoopPhase&)> on_phase;
  // The reply's phases for the chat channel whose message the turn answers; none: not shown.
  std::function<void(const ReplyPhase&)> on_reply_phase;
  // Each tool result of a tool phase, in the answer's order, as the model will see it (the
  // streaming turn forwards them as events).
  std::function<void(const types::ContentBlock::ToolResult&)> on_tool_result;
  // Notices for the person watching the turn: a phase word and a text (the streaming turn
  // forwards them as phase changes), e.g. "context_warning" when history had to be cut.
  std::function<void(std::string_view phase, std::string_view detail)> on_notice;
  // While a batch of tool calls runs: its progress text every 4 seconds ("<names> — still
  // running…", or "— awaiting your approval…" for a batch that may stop for a grant). The
  // streaming turn forwards it as a "tool_use" phase change; none: no progress is reported.
  std::function<void(std::string_view detail)> on_tool_heartbeat;
  // The prompt-compression and eco statistics of the turn (the compression fields of the
  // result so far), once, before the history is prepared, when there is anything to report.
  std::function<void(const AgentLoopResult& stats)> on_compression_stats;
  // The telemetry of the agent's language-runtime turn, once, before the loop, when it ran.
  std::function<void(const nlohmann::json& telemetry)> on_vesk_runtime_telemetry;
  std::shared_ptr<TurnTextQueue> btw_queue;
  std::shared_ptr<TurnTextQueue> redirect_queue;
  // The conversation-telemetry run of the turn; without one no telemetry event is written.
  std::shared_ptr<memory::ConversationRunHandle> telemetry;
  // Ends the turn promptly: the model call, a retry wait and the running tool calls.
  std::stop_token stop;
  ToolDispatch tool_dispatch = no_tools_dispatch();
  // The one-time tool grants a human gives during the turn; emptied when the turn begins.
  std::shared_ptr<ToolGrantStore> tool_grants;
  TurnHardening hardening;
  // The agent's memory graph; none when it could not be opened.
  std::shared_ptr<GraphMemoryWriter> graph_memory = std::make_shared<NullGraphMemoryWriter>();
  // Why the agent's memory graph could not be opened, when it could not.
  std::optional<std::string> graph_memory_error;
  // The agent's connected MCP servers with their tools; none when the turn has no such list.
  std::shared_ptr<const McpConnectionList> mcp_servers;
  // Set when the MCP readiness of the agent changed since its last turn: the new flags as
  // compact JSON and the ids of the readiness checks. The turn records it in the memory graph
  // as a fact for the planner, unless graph-memory writes are suppressed for it.
  struct McpReadinessChange {
    std::string digest;
    std::vector<std::string> check_ids;
  };
  std::optional<McpReadinessChange> mcp_readiness_change;
  // The readiness notes of the agent's MCP servers, as the kernel made them for the turn (each
  // part after two line feeds); appended after the memory graph's blocks, so that what the
  // agent's connected tools can do right now is the last the prompt says of its state.
  std::string readiness_block;
  GraphMemoryControls memory_controls;
  TurnTimeLimits time_limits;
  // The home directory, where the per-project compression averages are kept; none: not kept.
  const std::filesystem::path* home_dir = nullptr;
  // Where the turn reads its switches.
  EnvLookup env = process_env();
  // The model is called through its stream (set by run_agent_loop_streaming); only the log
  // texts of the free-model fallback differ.
  bool streaming = false;
  // The stream of a streamed turn (set by run_agent_loop_streaming for the length of the
  // turn): the planner path sends its phases, the inference server's progress and the plan's
  // steps there, since no model stream carries them.
  std::optional<StreamEventSender> stream_events;
  // The caller saves the session and stores the remembered text (`AgentLoopResult::remember`)
  // once the loop has ended, in one transaction with the rest of what the turn leaves behind;
  // the loop then does neither for a completed answer. Its other saves stay its own.
  bool caller_saves_answer = false;
  // How many of the session's first messages are still as the session's last load or save
  // saw them (none changed in place or removed since): the loop's saves keep their stored
  // bytes instead of encoding them again. 0, the default, encodes the whole session each time.
  std::size_t session_unchanged_messages = 0;
  // The mark a previous turn left of how the session's first messages pair up
  // (AgentLoopResult::session_paired), given only while they are the messages it was left for;
  // the turn's repairs then check the tool blocks after them alone. Taken for no more messages
  // than `session_unchanged_messages`.
  PairedPrefix session_paired;
};

// Runs one turn to one of its exits. Blocks the calling thread.
AgentLoopOutput run_agent_loop(AgentLoopInputs& inputs);

}  // namespace velmiros::runtime
