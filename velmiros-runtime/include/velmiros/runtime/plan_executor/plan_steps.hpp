// What flows between the steps of a plan: templates by which a step's arguments name earlier
// outputs ("${outputs.<step>.<key>...}"), the short text of an output for the stream, the
// schema check of a reasoning step's output, a reasoning step itself, and both halves of a
// local patch (the repair request and the reading of its answer).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/drivers/deterministic_plan.hpp"
#include "velmiros/runtime/drivers/native_infer_request.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/plan_executor/plan_events.hpp"
#include "velmiros/runtime/plan_executor/plan_records.hpp"

namespace velmiros::runtime {

using PlanOutputs = std::map<std::string, nlohmann::json>;

inline constexpr std::size_t kOutputPreviewBytes = 512;

// The value with every "${outputs.<step>.<path>}" string replaced; a Deterministic error names
// the template that resolves to nothing.
std::expected<nlohmann::json, PlanStepError> fill_outputs_template(const nlohmann::json& value,
                                                                   const PlanOutputs& outputs);
// Compact JSON, cut at a character boundary within 512 bytes and ended with "…" when longer.
std::string plan_output_preview(const nlohmann::json& value);
// Nothing when the output conforms to the schema, else the first problem.
std::optional<std::string> check_output_schema(const nlohmann::json& output,
                                               const nlohmann::json& schema);
// The repaired step of a planner answer {"kind":"plan_step_repair","step":{...}}; a
// Deterministic error when the answer is not one.
std::expected<PlanStep, PlanStepError> parse_plan_step_repair(std::string_view text);
InferRequest build_repair_infer_request(const AgentSnapshot& snapshot, const std::string& model,
                                        std::vector<InferChatMessage> messages,
                                        const RepairContext& repair,
                                        const std::optional<nlohmann::json>& tool_surface);

// One reasoning step: a scoped completion whose JSON answer is the step's output.
std::expected<nlohmann::json, PlanStepError> run_reasoning_step(
    const LlmDriver* driver, const std::string& model, PlanTraceReporter* context,
    const PlanStep& step, const nlohmann::json& args, const PlanOutputs& outputs);

}  // namespace velmiros::runtime
