// Reasoning steps of a plan: a scoped completion whose JSON answer is the step's output.
#include "velmiros/runtime/plan_executor/plan_steps.hpp"

#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::string_view kReasoningSystem =
    "Reasoning sub-task (scoped). Respond with JSON only matching schema:\n";
constexpr std::uint32_t kReasoningMaxTokens = 2048;
constexpr float kReasoningTemperature = 0.2f;

PlanStepError driver_failure(const LlmError& error) {
  if (error.kind == LlmError::Kind::RateLimited || error.kind == LlmError::Kind::Overloaded) {
    return PlanStepError::transient(error.text());
  }
  return PlanStepError::deterministic(error.text());
}

}  // namespace

std::expected<nlohmann::json, PlanStepError> run_reasoning_step(
    const LlmDriver* driver, const std::string& model, PlanTraceReporter* context,
    const PlanStep& step, const nlohmann::json& args, const PlanOutputs& outputs) {
  if (context) emit_plan_trace_event(*context, {TraceEventType::PlanReasoningReentry{step.id}});
  if (!driver)
    return std::unexpected(PlanStepError::deterministic("reasoning step but no LLM driver"));
  const nlohmann::json schema =
      step.expected_output_schema
          ? *step.expected_output_schema
          : nlohmann::json{{"type", "object"},
                           {"properties", {{"output", nlohmann::json::object()}}}};
  nlohmann::json prior = nlohmann::json::object();
  for (const auto& [id, output] : outputs) prior[id] = output;
  const nlohmann::json scoped = {{"step_id", step.id}, {"args", args}, {"prior_outputs", prior}};

  CompletionRequest request;
  request.model = model;
  types::Message message;
  message.role = types::Role::user;
  message.content = compact_json(scoped);
  request.messages.push_back(std::move(message));
  request.system = std::string(kReasoningSystem) + compact_json(schema);
  request.max_tokens = kReasoningMaxTokens;
  request.temperature = kReasoningTemperature;
  auto response = driver->complete(request);
  if (!response) return std::unexpected(driver_failure(response.error()));

  std::string reply;
  for (const auto& block : response->content) {
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value))
      reply += text->text;
  }
  auto value = document::parse_json(reply);
  if (!value) {
    return std::unexpected(
        PlanStepError::deterministic("reasoning JSON parse failed: " + value.error().json_text()));
  }
  nlohmann::json output = document::to_json(*value);
  if (step.expected_output_schema) {
    if (auto problem = check_output_schema(output, *step.expected_output_schema)) {
      return std::unexpected(PlanStepError::deterministic(
          "reasoning output schema violation (step " + step.id + "): " + *problem));
    }
  }
  return output;
}

}  // namespace velmiros::runtime
