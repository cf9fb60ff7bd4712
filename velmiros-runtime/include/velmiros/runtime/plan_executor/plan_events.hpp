// What a plan run reports while it runs: orchestration trace entries through the kernel, step
// progress (a status line on the turn's stream and a "planner_step_progress" event), and each
// step as a tool call on the stream, so that a chat view shows plan steps like tool calls.
// Nothing here fails toward the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"
#include "velmiros/runtime/orchestration/orchestration_trace_json.hpp"

namespace velmiros::runtime {

struct PlanTraceReporter {
  std::string trace_id;
  std::shared_ptr<KernelHandle> kernel;
  base::Uuid agent_id;
  base::Uuid orchestrator_id;
  std::optional<base::Uuid> parent_agent_id;
  std::optional<StreamEventSender> events;
  std::size_t step_total = 0;
  std::atomic<std::uint64_t> tool_use_counter{0};
};

// "Step <n>/<total> — <tool> · <status>" (a total of 0 shows as 1).
std::string plan_status_line(std::size_t step, std::size_t total, std::string_view tool,
                             std::string_view status);

void emit_plan_trace_event(PlanTraceReporter& context, const TraceEventType& kind);
void report_plan_step_progress(PlanTraceReporter& context, std::size_t step,
                               const std::string& step_id, const std::string& tool,
                               std::string_view status);
// The tool-use id ("ptool_<n>") of the announced call; nullopt without a stream.
std::optional<std::string> stream_plan_tool_use(PlanTraceReporter& context, const std::string& tool,
                                                const nlohmann::json& input);
void stream_plan_tool_result(PlanTraceReporter& context, const std::string& id,
                             const std::string& tool, std::string text, bool is_error);

}  // namespace velmiros::runtime
