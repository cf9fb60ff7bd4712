// Coordination and map-reduce workers, and the wave that runs them.
#include "velmiros/runtime/orchestration/sub_agent_calls.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/orchestration/mission_attribution.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"

namespace velmiros::runtime {
namespace {

using Clock = std::chrono::steady_clock;

SubAgentOutcome outcome_of(HandleResult<std::string> sent) {
  if (sent) return SubAgentReplied{std::move(*sent)};
  return SubAgentFailed{std::move(sent.error().message)};
}

HandleResult<std::string> traced_send(KernelHandle& kernel, const std::string& agent,
                                      const std::string& prompt,
                                      const std::optional<types::OrchestrationContext>& context,
                                      std::stop_token stop) {
  try {
    return kernel.send_to_agent_traced(agent, prompt, context, std::move(stop));
  } catch (const std::exception& error) {
    return std::unexpected(KernelHandleError::failed(error.what()));
  }
}

// None when adding the limit would run past the clock's end.
std::optional<Clock::time_point> deadline_after(std::uint64_t limit_secs) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (limit_secs > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(limit_secs));
}

// What a send and the worker waiting for it share; the send's thread keeps it alive after a
// worker whose limit has passed has gone.
struct PendingSend {
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<HandleResult<std::string>> result;
  std::stop_source abandon;
};

SubAgentOutcome send_within(SharedKernelHandle kernel, std::string agent, std::string prompt,
                            std::optional<types::OrchestrationContext> context,
                            std::optional<Clock::time_point> deadline, std::stop_token stop) {
  // A limit that has already passed ends the task before anything is sent.
  if ((deadline && *deadline <= Clock::now()) || stop.stop_requested()) return SubAgentTimedOut{};
  auto pending = std::make_shared<PendingSend>();
  std::thread([pending, kernel = std::move(kernel), agent = std::move(agent),
               prompt = std::move(prompt), context = std::move(context), frame = CallDepthFrame{}] {
    CallDepthFrameScope depth_scope(frame);
    auto sent = traced_send(*kernel, agent, prompt, context, pending->abandon.get_token());
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(sent);
    pending->done.notify_all();
  }).detach();
  std::unique_lock lock(pending->mutex);
  const auto finished = [&pending] { return pending->result.has_value(); };
  if (deadline) {
    pending->done.wait_until(lock, stop, *deadline, finished);
  } else {
    pending->done.wait(lock, stop, finished);
  }
  if (pending->result) return outcome_of(std::move(*pending->result));
  lock.unlock();
  // The send must not deliver the prompt later, after the task has been given up.
  pending->abandon.request_stop();
  return SubAgentTimedOut{};
}

}  // namespace

SubAgentOutcome send_within_time_limit(SharedKernelHandle kernel, std::string agent,
                                       std::string prompt,
                                       std::optional<types::OrchestrationContext> context,
                                       std::optional<std::uint64_t> limit_secs,
                                       std::stop_token stop) {
  if (!kernel) return SubAgentFailed{std::string(kKernelHandleMissing)};
  std::optional<Clock::time_point> deadline;
  if (limit_secs) deadline = deadline_after(*limit_secs);
  return send_within(std::move(kernel), std::move(agent), std::move(prompt), std::move(context),
                     deadline, std::move(stop));
}

std::uint64_t coordinate_task_time_limit(const nlohmann::json& tool_input) {
  if (tool_input.is_object()) {
    const auto it = tool_input.find("timeout_per_task");
    if (it != tool_input.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it != tool_input.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return kDefaultCoordinateTaskTimeLimitSecs;
}

SubAgentResult run_coordinate_task(CoordinateTask task) {
  const std::string agent = task.agent;
  if (task.mission_id) {
    std::optional<std::string_view> feature;
    if (task.feature_id) feature = *task.feature_id;
    register_mission_attribution(agent, *task.mission_id, feature);
  }
  SubAgentOutcome outcome = SubAgentFailed{std::string(kKernelHandleMissing)};
  if (task.kernel) {
    // An agent that cannot be resolved still gets the send, which reports its own error; its
    // place in the call chain is held by a random id.
    base::Uuid target = base::new_uuid_v4();
    if (auto resolved = task.kernel->resolve_agent(agent)) target = *resolved;
    auto parent = task.parent_context ? std::move(*task.parent_context)
                                      : new_root_orchestration_context(
                                            task.caller_id, {types::OrchestrationPattern::AdHoc{}},
                                            task.efficient_mode);
    auto child = child_orchestration_context(std::move(parent), target);
    child.pattern.value = types::OrchestrationPattern::Coordination{task.caller_id, task.run_id};
    outcome = send_within(task.kernel, agent, std::move(task.prompt), std::move(child),
                          deadline_after(task.time_limit_secs), task.stop);
  }
  clear_mission_attribution(agent);
  return {std::move(task.task_id), std::move(outcome)};
}

SubAgentResult run_map_item(MapItemCall call) {
  if (!call.kernel)
    return {std::move(call.item), SubAgentFailed{std::string(kKernelHandleMissing)}};
  return {std::move(call.item),
          outcome_of(traced_send(*call.kernel, call.agent, call.prompt, call.context, call.stop))};
}

std::vector<SubAgentResult> run_sub_agent_wave(
    std::vector<std::function<SubAgentResult()>> workers) {
  std::vector<SubAgentResult> results(workers.size());
  {
    std::vector<std::jthread> running;
    running.reserve(workers.size());
    for (std::size_t i = 0; i < workers.size(); ++i) {
      running.emplace_back([&results, &workers, i, frame = CallDepthFrame{}] {
        CallDepthFrameScope depth_scope(frame);
        try {
          results[i] = workers[i]();
        } catch (const std::exception& error) {
          results[i].outcome = SubAgentFailed{error.what()};
        }
      });
    }
  }  // every worker has ended here
  return results;
}

std::string replace_placeholder(std::string_view text, std::string_view placeholder,
                                std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(placeholder); at != std::string_view::npos;
       at = text.find(placeholder, from)) {
    out.append(text.substr(from, at - from)).append(value);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string map_item_prompt(std::string_view prompt_template, std::string_view item) {
  return replace_placeholder(prompt_template, "{{item}}", item);
}

std::string coordinate_task_failed_text(std::string_view task_id, std::string_view error) {
  return fmt::format("Task {} failed: {}", task_id, error);
}

std::string coordinate_task_timed_out_text(std::string_view task_id, std::uint64_t limit_secs) {
  return fmt::format("Task {} timed out after {}s", task_id, limit_secs);
}

}  // namespace velmiros::runtime
