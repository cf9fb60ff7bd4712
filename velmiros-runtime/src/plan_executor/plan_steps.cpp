// Output templates, previews, the schema check, repair requests and answers of a plan run.
#include "velmiros/runtime/plan_executor/plan_steps.hpp"

// Without exceptions valijson aborts the process on a schema it cannot read, and the schemas
// checked here come from the planner. Every file that includes valijson sets it alike.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/drivers/tool_floors.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::string_view kTemplatePrefix = "${outputs.";

std::vector<std::string> split_dots(std::string_view inner) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = inner.find('.', start);
    out.emplace_back(inner.substr(start, dot == std::string_view::npos ? inner.npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::expected<nlohmann::json, PlanStepError> resolve_string(const std::string& text,
                                                            const PlanOutputs& outputs) {
  // Only a whole string is a template, white space around it aside: one with other text around
  // it is an ordinary value, kept as it came.
  const std::string_view whole = text::trim_white_space(text);
  if (!whole.starts_with(kTemplatePrefix) || !whole.ends_with('}')) return nlohmann::json(text);
  const std::size_t close = whole.rfind('}');
  const std::string_view inner =
      whole.substr(kTemplatePrefix.size(), close - kTemplatePrefix.size());
  const std::vector<std::string> segments = split_dots(inner);
  if (segments.size() < 2)
    return std::unexpected(PlanStepError::deterministic(std::string("invalid outputs template")));
  auto step = outputs.find(segments[0]);
  if (step == outputs.end()) {
    return std::unexpected(
        PlanStepError::deterministic("unknown step id in template: " + segments[0]));
  }
  const nlohmann::json* current = &step->second;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (!current->is_object() || !current->contains(segments[i])) {
      return std::unexpected(
          PlanStepError::deterministic("path not found in step output: " + std::string(inner)));
    }
    current = &(*current)[segments[i]];
  }
  return *current;
}

}  // namespace

std::expected<nlohmann::json, PlanStepError> fill_outputs_template(const nlohmann::json& value,
                                                                   const PlanOutputs& outputs) {
  if (value.is_string()) return resolve_string(value.get_ref<const std::string&>(), outputs);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) {
      auto resolved = fill_outputs_template(element, outputs);
      if (!resolved) return resolved;
      out.push_back(std::move(*resolved));
    }
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      auto resolved = fill_outputs_template(member, outputs);
      if (!resolved) return resolved;
      out[key] = std::move(*resolved);
    }
    return out;
  }
  return value;
}

std::string plan_output_preview(const nlohmann::json& value) {
  std::string text = compact_json(value);
  if (text.size() <= kOutputPreviewBytes) return text;
  text.resize(text::floor_char_boundary(text, kOutputPreviewBytes));
  return text + "\u2026";
}

std::optional<std::string> check_output_schema(const nlohmann::json& output,
                                               const nlohmann::json& schema) {
  if (schema.is_object()) {
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      if (!output.is_object()) return "expected JSON object";
      for (const auto& name : *required) {
        if (name.is_string() && !output.contains(name.get<std::string>())) {
          return "missing required field `" + name.get<std::string>() + "`";
        }
      }
    }
  }
  valijson::Schema parsed;
  try {
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema);
    parser.populateSchema(schema_adapter, parsed);
  } catch (const std::exception& error) {
    return "invalid schema: " + std::string(error.what());
  }
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter output_adapter(output);
  if (validator.validate(parsed, output_adapter, &results)) return std::nullopt;
  valijson::ValidationResults::Error first;
  if (results.popError(first)) return first.description;
  return "output does not match the schema";
}

std::expected<PlanStep, PlanStepError> parse_plan_step_repair(std::string_view text) {
  // The answer is read without the white space around it: a reader's fault is placed within
  // the answer itself, not shifted by the blank lines a model put before it.
  auto value = document::parse_json(text::trim_white_space(text));
  if (!value) return std::unexpected(PlanStepError::deterministic(value.error().json_text()));
  const nlohmann::json answer = document::to_json(*value);
  if (!answer.is_object() || !answer.contains("kind") || answer["kind"] != "plan_step_repair") {
    return std::unexpected(PlanStepError::deterministic("expected kind plan_step_repair"));
  }
  if (!answer.contains("step"))
    return std::unexpected(PlanStepError::deterministic("missing step"));
  auto step = deserialize_plan_step(answer["step"]);
  if (!step) return std::unexpected(PlanStepError::deterministic(step.error().text()));
  return std::move(*step);
}

InferRequest build_repair_infer_request(const AgentSnapshot& snapshot, const std::string& model,
                                        std::vector<InferChatMessage> messages,
                                        const RepairContext& repair,
                                        const std::optional<nlohmann::json>& tool_surface) {
  InferRequest out;
  out.session = InferSessionRef{snapshot.agent_id, std::nullopt};
  out.model.hint = model;
  out.messages = std::move(messages);
  out.agent_snapshot = snapshot;
  out.repair_context = repair;
  out.tool_surface = tool_surface;
  out.tool_patch_profiles = tool_floor_table();
  return out;
}

}  // namespace velmiros::runtime
