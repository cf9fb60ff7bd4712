// The calls through which the coordination and map-reduce tools hand work to other agents: one
// worker per coordination task and one per map item, each a traced send through the kernel
// handle that carries an orchestration context, and the wave that runs a handler's workers side
// by side and gives their results back in the order they were made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::runtime {

struct SubAgentReplied {
  std::string reply;
  bool operator==(const SubAgentReplied&) const = default;
};
// The kernel handle's error text, unchanged.
struct SubAgentFailed {
  std::string error;
  bool operator==(const SubAgentFailed&) const = default;
};
struct SubAgentTimedOut {
  bool operator==(const SubAgentTimedOut&) const = default;
};
using SubAgentOutcome = std::variant<SubAgentReplied, SubAgentFailed, SubAgentTimedOut>;

// The task id (coordination) or the item text (map), with the outcome.
struct SubAgentResult {
  std::string label;
  SubAgentOutcome outcome;
};

inline constexpr std::uint64_t kDefaultCoordinateTaskTimeLimitSecs = 300;

// `timeout_per_task` of the coordination tool's input; 300 when it is missing or not a
// non-negative integer.
std::uint64_t coordinate_task_time_limit(const nlohmann::json& tool_input);

struct CoordinateTask {
  // The calling turn's context, if it has one.
  std::optional<types::OrchestrationContext> parent_context;
  std::string agent;  // an agent id or name, as the task gives it
  std::string task_id;
  // The coordination run the task belongs to, the same for every task of one call.
  std::string run_id;
  std::string prompt;
  std::optional<std::string> mission_id;  // not blank when present
  std::optional<std::string> feature_id;
  // Used only when the worker has to make a fresh context.
  std::optional<std::string> efficient_mode;
  SharedKernelHandle kernel;
  base::Uuid caller_id{};
  std::uint64_t time_limit_secs = kDefaultCoordinateTaskTimeLimitSecs;
  // The tool call's stop request; it ends the task like its limit does.
  std::stop_token stop;
};

// Books the agent's model usage with the task's mission while the task runs, sends the prompt
// with a coordination context (a child of the parent's, or of a fresh one), and waits for the
// reply no longer than the time limit. A send that is still running at the limit is abandoned:
// the called agent's turn is stopped, or never begins.
SubAgentResult run_coordinate_task(CoordinateTask task);

// Sends the prompt with the context and waits no longer than `limit_secs` (none: no limit of
// its own) or until `stop`; a send still running then is abandoned, so the called agent's turn
// is stopped or never begins.
SubAgentOutcome send_within_time_limit(SharedKernelHandle kernel, std::string agent,
                                       std::string prompt,
                                       std::optional<types::OrchestrationContext> context,
                                       std::optional<std::uint64_t> limit_secs,
                                       std::stop_token stop);

struct MapItemCall {
  // Prepared by the handler; none stays none.
  std::optional<types::OrchestrationContext> context;
  std::string agent;
  std::string prompt;
  std::string item;
  SharedKernelHandle kernel;
  // The tool call's stop request, handed on to the send.
  std::stop_token stop;
};

// Sends the item's prompt; no time limit of its own (the tool call's limit bounds it).
SubAgentResult run_map_item(MapItemCall call);

// Runs the workers of one wave concurrently and returns when all have ended, with their
// results in the order of `workers`.
std::vector<SubAgentResult> run_sub_agent_wave(
    std::vector<std::function<SubAgentResult()>> workers);

// Every `placeholder` in `text` replaced by `value`, left to right; the inserted text is not
// searched again.
std::string replace_placeholder(std::string_view text, std::string_view placeholder,
                                std::string_view value);

// `map_prompt_template` with every "{{item}}" replaced by the item.
std::string map_item_prompt(std::string_view prompt_template, std::string_view item);

// How the coordination tool words a task that did not reply.
std::string coordinate_task_failed_text(std::string_view task_id, std::string_view error);
std::string coordinate_task_timed_out_text(std::string_view task_id, std::uint64_t limit_secs);

}  // namespace velmiros::runtime
