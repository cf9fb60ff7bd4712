// Trace entries, progress and stream events of a plan run.
#include "velmiros/runtime/plan_executor/plan_events.hpp"

#include "velmiros/base/log/log.hpp"

namespace velmiros::runtime {
namespace {

// Sent in order; a slow reader holds the run at most the sender's bound per event, a gone one
// not at all.
void send_event(const PlanTraceReporter& context, StreamEvent event) {
  if (context.events) context.events->send(std::move(event));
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
  // A bus that refuses the event loses only the progress line.
  (void)context.kernel->publish_event("planner_step_progress", payload);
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
