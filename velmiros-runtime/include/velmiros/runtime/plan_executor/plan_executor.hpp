// Running a deterministic plan of the native planner: steps one at a time in dependency order,
// tool steps through the caller's runner and reasoning steps through the turn's driver, each
// step's arguments filled from earlier outputs, within the plan's limits, and a failed step
// handled by its policy (retry once, a repaired step from the planner, abort). The plan's graph
// writes are the caller's: it applies them only after a run that completed.
//
//   PlanRunInputs inputs{.plan = plan, .caps = caps,
//                        .tool_runner = dispatcher_step_runner(runner), .model = model};
//   auto outcome = execute_deterministic_plan(inputs);
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/runtime/drivers/native_infer_client.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_error.hpp"
#include "velmiros/runtime/plan_executor/plan_steps.hpp"
#include "velmiros/runtime/tool_runner/plan_tool_runner.hpp"

namespace velmiros::runtime {

using PlanStepRunner = std::function<std::expected<nlohmann::json, PlanStepError>(
    const std::string& step_id, const std::string& tool, const nlohmann::json& args)>;
// Told about every completed step (the loop writes it into the agent's memory graph); an error
// is logged and changes nothing.
using PlanStepRecorder = std::function<GraphMemoryResult<void>(
    const std::string& step_id, const std::string& tool, const nlohmann::json& args,
    const nlohmann::json& output)>;

struct PlanRunInputs {
  std::vector<InferChatMessage> messages;  // copied into a repair request
  std::optional<nlohmann::json> tool_surface;
  DeterministicPlan plan;
  PolicyCaps caps;
  PlanStepRunner tool_runner;
  std::string model;
  AgentSnapshot snapshot;
  std::vector<std::string> follow_ups;
  PlanStepRecorder step_recorder;
  const LlmDriver* driver = nullptr;
  std::optional<NativeInferClient> infer_client;  // none: no local patch
  PlanTraceReporter* context = nullptr;           // none: no trace, progress or stream
};

// Tool steps through the dispatcher (`runner` lends its context and time limits).
PlanStepRunner dispatcher_step_runner(PlanToolRunner runner);

std::expected<PlanRunOutcome, PlanExecutorError> execute_deterministic_plan(
    const PlanRunInputs& inputs);

}  // namespace velmiros::runtime
