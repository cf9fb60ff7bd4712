// One plan step through the dispatcher, raced against its time limit.
#include "velmiros/runtime/tool_runner/plan_tool_runner.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <thread>

#include "velmiros/runtime/tool_runner/tool_names.hpp"

namespace velmiros::runtime {
namespace {

// What the step's thread and the waiting caller share; the thread keeps it after a time-out.
struct PendingStep {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<ToolCallResult> result;
  std::stop_source stop;
};

}  // namespace

std::optional<ToolCallResult> run_tool_call_within(ToolRunContext context, std::string_view id,
                                                   std::string_view tool_name,
                                                   const nlohmann::json& input,
                                                   std::chrono::milliseconds limit) {
  auto pending = std::make_shared<PendingStep>();
  context.tools.stop = pending->stop.get_token();
  std::thread([pending, context = std::move(context), id = std::string(id),
               name = std::string(tool_name), input] {
    ToolCallResult result;
    try {
      result = execute_tool(id, name, input, context);
    } catch (const std::exception& error) {
      result = {id, std::string("Tool execution failed: ") + error.what(), true};
    }
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->done.notify_all();
  }).detach();

  std::unique_lock lock(pending->mutex);
  // The call's progress is looked at before the clock: a call done at the deadline counts.
  pending->done.wait_for(lock, limit, [&pending] { return pending->result.has_value(); });
  if (!pending->result) {
    lock.unlock();
    pending->stop.request_stop();
    return std::nullopt;
  }
  return std::move(pending->result);
}

std::expected<nlohmann::json, PlanToolError> run_plan_tool_call(const PlanToolRunner& runner,
                                                                std::string_view step_id,
                                                                std::string_view tool_name,
                                                                const nlohmann::json& input) {
  const std::chrono::milliseconds limit = runner.time_limit
                                              ? runner.time_limit(tool_name)
                                              : tool_timeout_secs(resolve_tool_name(tool_name));
  ToolRunContext context = runner.context;
  context.trajectory.reset();  // a plan step leaves no trajectory step
  context.grants.reset();      // and never prompts for a one-time grant
  auto result = run_tool_call_within(std::move(context), step_id, tool_name, input, limit);
  if (!result) return std::unexpected(PlanToolError{PlanToolError::Kind::Timeout, {}});
  if (result->is_error) {
    return std::unexpected(
        PlanToolError{PlanToolError::Kind::Deterministic, std::move(result->content)});
  }
  return nlohmann::json{{"output", std::move(result->content)}};
}

}  // namespace velmiros::runtime
