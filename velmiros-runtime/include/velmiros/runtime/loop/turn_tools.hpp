// The tool calls of one answer as a turn runs them: repeated read-only calls answered once,
// calls cut into batches by their side effects, and each call run under its own time limit,
// counted from its own start, and under the turn's stop request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/llm/completion.hpp"

namespace velmiros::runtime {

// What a call may change: 0 nothing, 1 the workspace, 2 processes, 3 the world outside.
enum class ToolEffectClass : std::uint8_t { ReadOnly, Writes, Processes, External };

// Only tools known to read without changing anything are ReadOnly; a name this table does not
// know may change anything and is treated as Writes.
ToolEffectClass tool_effect_class(std::string_view tool_name);

// For each call, the index of the call that answers it: itself, or an earlier call of the same
// read-only tool with the same input (which then answers both, so that every tool-use block of
// the answer gets its result).
std::vector<std::size_t> dedupe_tool_calls(const std::vector<ToolCall>& calls);

// The answer with every tool-call id that `history` (or an earlier call of the answer) already
// holds renamed to one it does not ("<id>-2", "<id>-3", ...), in the calls and in their
// tool-use blocks alike; none when no id needed it. Some providers number their calls afresh
// in every answer ("call_0"), and a history holding one id twice is taken for a broken one.
std::optional<CompletionResponse> with_unique_tool_ids(const CompletionResponse& response,
                                                       const std::vector<types::Message>& history);

// Half-open ranges over `calls`, in order: a call with side effects alone, each run of
// consecutive read-only calls together.
std::vector<std::pair<std::size_t, std::size_t>> partition_tool_call_batches(
    const std::vector<ToolCall>& calls);

// How one call of a batch ended.
struct TimedToolOutcome {
  enum class Kind : std::uint8_t { Finished, TimedOut, Stopped };
  Kind kind = Kind::Finished;
  ToolExecution execution;  // Finished
  std::chrono::milliseconds limit{0};
  std::uint64_t duration_ms = 0;
};

// Runs the calls one after another (`concurrent` false) or all at once. Each call's deadline
// is fixed when the batch is prepared (its time limit from then), so in a batch run one call
// after another a later call's time also runs while the earlier ones run; a call whose
// deadline has passed before its turn comes is not started. A call that passes its deadline,
// or is still running when `stop` is requested, is asked to stop through its context and
// abandoned. `context` is copied for each call with its tool-use id and stop filled in. While
// the batch runs, `heartbeat` (when given) is called every 4 seconds; ticks missed are
// skipped, and a batch that ends within 4 seconds never calls it.
std::vector<TimedToolOutcome> run_tool_batch(const std::vector<const ToolCall*>& calls,
                                             bool concurrent, const ToolDispatch& dispatch,
                                             const ToolCallContext& context, std::stop_token stop,
                                             const std::function<void()>& heartbeat = {});

inline constexpr std::chrono::seconds kToolHeartbeatPeriod{4};

// Whether a batch may stop for a one-time grant: the offered list is not empty and a call of
// the batch is neither capability-exempt nor matched by a pattern of the list. Such a batch
// runs one call at a time.
bool batch_needs_approval(const std::vector<const ToolCall*>& calls,
                          const std::vector<std::string>& offered_tool_names);

// The batch's label in progress texts: its calls' names joined with ", ", or "tools".
std::string tool_batch_label(const std::vector<const ToolCall*>& calls);

// The tool name as a phase callback shows it: control characters removed, at most 64
// characters.
std::string tool_name_for_display(std::string_view name);

}  // namespace velmiros::runtime
