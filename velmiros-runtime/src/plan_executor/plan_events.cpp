// Trace entries, progress and stream events of a plan run.
#include "velmiros/runtime/plan_executor/plan_events.hpp"

#include <system_error>

#include "velmiros/base/concurrency/blocking_pool.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

// Runs `job` beside the plan run; when no thread can be had, here, so that the work is not lost.
void detached(std::function<void()> job) {
  try {
    base::BlockingPool::shared().run(job);
  } catch (const std::system_error&) {
    job();
  }
}

// Never holds the run for the reader: with no room now, a thread of its own waits for room and
// sends the event (which may then arrive after events sent later); a gone reader drops it.
void send_event(const PlanTraceReporter& context, StreamEvent event) {
  if (!context.events) return;
  auto queued = context.events->try_send(event);
  if (queued || queued.error() != base::WaitError::full) return;
  detached([sender = *context.events, event = std::move(event)]() mutable {
    (void)sender.send(std::move(event));
  });
}

}  // namespace

std::string plan_status_line(std::size_t step, std::size_t total, std::string_view tool,
                             std::string_view status) {
  return "Step " + std::to_string(step) + "/" + std::to_string(total == 0 ? 1 : total) +
         " \u2014 " + std::string(tool) + " \u00b7 " + std::string(status);
}

void emit_plan_trace_event(PlanTraceReporter& context, const TraceEventType& kind) {
  if (!context.kernel) return;
  context.kernel->record_orchestration_trace(orchestration_trace_entry(
      context.trace_id, context.orchestrator_id, context.agent_id, context.parent_agent_id, kind,
      std::chrono::system_clock::now(), nlohmann::json::object()));
}

void report_plan_step_progress(PlanTraceReporter& context, std::size_t step,
                               const std::string& step_id, const std::string& tool,
                               std::string_view status) {
  send_event(context, stream_events::PhaseChange{
                          "iteration", plan_status_line(step, context.step_total, tool, status)});
  if (!context.kernel) return;
  nlohmann::json payload = {{"agent_id", base::to_string(context.agent_id)},
                            {"step_id", step_id},
                            {"tool", tool},
                            {"status", std::string(status)}};
  // A slow bus never slows a step; one that refuses the event loses only the progress line.
  detached([kernel = context.kernel, payload = std::move(payload)] {
    (void)kernel->publish_event("planner_step_progress", payload);
  });
}

std::optional<std::string> stream_plan_tool_use(PlanTraceReporter& context, const std::string& tool,
                                                const nlohmann::json& input) {
  if (!context.events) return std::nullopt;
  std::string id = "ptool_" + std::to_string(context.tool_use_counter.fetch_add(1));
  send_event(context, stream_events::ToolUseStart{id, tool});
  send_event(context, stream_events::ToolUseEnd{id, tool, input});
  return id;
}

void stream_plan_tool_result(PlanTraceReporter& context, const std::string& id,
                             const std::string& tool, std::string text, bool is_error) {
  send_event(context, stream_events::ToolResultReady{id, tool, std::move(text), is_error});
}

}  // namespace velmiros::runtime
