// The JSON form of workflow definitions and the text helpers of a run.
#include "velmiros/kernel/workflows/workflow.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include "velmiros/base/result.hpp"
#include "velmiros/base/text_replace.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/printed_form.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/events/cron_records.hpp"

namespace velmiros::kernel {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
template <class T>
using Read = std::expected<T, std::string>;

std::string found(const Json& value) {
  return document::describe_found(document::from_json(value));
}

std::unexpected<std::string> wrong_type(const Json& value, std::string_view expected) {
  return std::unexpected("invalid type: " + found(value) + ", expected " + std::string(expected));
}

std::unexpected<std::string> missing(std::string_view field) {
  return std::unexpected("missing field `" + std::string(field) + "`");
}

std::string length_text(std::size_t n) {
  return "invalid length " + std::to_string(n) + ", expected ";
}

// The positional form of a record: its elements under the record's keys in declaration order,
// as the object form reads them. The first `required` keys must be there; more elements than
// keys are refused.
Read<Json> keyed_elements(const Json& array, std::span<const std::string_view> keys,
                          std::size_t required, std::string_view record) {
  if (array.size() < required) {
    return std::unexpected(length_text(array.size()) + std::string(record) + " with " +
                           std::to_string(keys.size()) +
                           (keys.size() == 1 ? " element" : " elements"));
  }
  if (array.size() > keys.size()) {
    return std::unexpected(length_text(array.size()) + "fewer elements in array");
  }
  Json object = Json::object();
  for (std::size_t i = 0; i < array.size(); ++i) object[std::string(keys[i])] = array[i];
  return object;
}

Read<std::string> text_field(const Json& object, std::string_view field) {
  auto it = object.find(std::string(field));
  if (it == object.end()) return missing(field);
  if (!it->is_string()) return wrong_type(*it, "a string");
  return it->get<std::string>();
}

Read<std::uint64_t> unsigned_field(const Json& value, std::string_view expected = "u64") {
  if (!value.is_number_integer() ||
      (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    return wrong_type(value, expected);
  }
  return value.get<std::uint64_t>();
}

// A variant without fields as its name, one with fields as {name: {fields}}.
struct Tag {
  std::string name;
  const Json* fields = nullptr;
};

Read<Tag> outer_tag(const Json& value, std::string_view record) {
  if (value.is_string()) return Tag{value.get<std::string>(), nullptr};
  if (value.is_object() && value.size() == 1)
    return Tag{value.begin().key(), &value.begin().value()};
  return wrong_type(value, "enum " + std::string(record));
}

std::unexpected<std::string> unknown_variant(const std::string& name,
                                             const std::vector<std::string_view>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += (i ? ", `" : "`") + std::string(names[i]) + "`";
  }
  return std::unexpected("unknown variant `" + name + "`, expected one of " + list);
}

// The body of a variant with fields: an object of them, or an array of them in their order.
Read<const Json*> variant_fields(const Tag& tag, const std::string& shape,
                                 const std::vector<std::string_view>& names, std::size_t required,
                                 Json& positional) {
  if (tag.fields && tag.fields->is_array()) {
    auto named = keyed_elements(*tag.fields, names, required, shape);
    if (!named) return std::unexpected(named.error());
    positional = std::move(*named);
    return &positional;
  }
  if (!tag.fields || !tag.fields->is_object()) {
    return std::unexpected(
        "invalid type: " + (tag.fields ? found(*tag.fields) : std::string("unit variant")) +
        ", expected " + shape);
  }
  return tag.fields;
}

Read<types::StepMode> read_step_mode(const Json& value) {
  using M = types::StepMode;
  auto tag = outer_tag(value, "StepMode");
  if (!tag) return std::unexpected(tag.error());
  const auto unit = [&](M mode) -> Read<M> {
    if (tag->fields && !tag->fields->is_null()) return wrong_type(*tag->fields, "unit variant");
    return mode;
  };
  Json positional;
  const auto fields = [&](std::string_view variant, const std::vector<std::string_view>& names,
                          std::size_t required) -> Read<const Json*> {
    return variant_fields(*tag, "struct variant StepMode::" + std::string(variant), names, required,
                          positional);
  };
  if (tag->name == "sequential") return unit(M{M::Sequential{}});
  if (tag->name == "fan_out") return unit(M{M::FanOut{}});
  if (tag->name == "collect") return unit(M{M::Collect{}});
  if (tag->name == "conditional") {
    auto f = fields("Conditional", {"condition"}, 1);
    if (!f) return std::unexpected(f.error());
    auto condition = text_field(**f, "condition");
    if (!condition) return std::unexpected(condition.error());
    return M{M::Conditional{*condition}};
  }
  if (tag->name == "loop") {
    auto f = fields("Loop", {"max_iterations", "until"}, 2);
    if (!f) return std::unexpected(f.error());
    auto it = (*f)->find("max_iterations");
    if (it == (*f)->end()) return missing("max_iterations");
    auto max = unsigned_field(*it, "u32");
    if (!max || *max > UINT32_MAX) return wrong_type(*it, "u32");
    auto until = text_field(**f, "until");
    if (!until) return std::unexpected(until.error());
    return M{M::Loop{static_cast<std::uint32_t>(*max), *until}};
  }
  if (tag->name == "adaptive") {
    auto f = fields("Adaptive",
                    {"max_iterations", "tool_allowlist", "allow_subagents", "max_tokens"}, 1);
    if (!f) return std::unexpected(f.error());
    M::Adaptive adaptive;
    // A step that does not say otherwise may hand work on to sub-agents.
    adaptive.allow_subagents = true;
    auto it = (*f)->find("max_iterations");
    if (it == (*f)->end()) return missing("max_iterations");
    auto max = unsigned_field(*it, "u32");
    if (!max || *max > UINT32_MAX) return wrong_type(*it, "u32");
    adaptive.max_iterations = static_cast<std::uint32_t>(*max);
    if (auto t = (*f)->find("tool_allowlist"); t != (*f)->end() && !t->is_null()) {
      if (!t->is_array()) return wrong_type(*t, "a sequence");
      std::vector<std::string> tools;
      for (const auto& name : *t) {
        if (!name.is_string()) return wrong_type(name, "a string");
        tools.push_back(name.get<std::string>());
      }
      adaptive.tool_allowlist = std::move(tools);
    }
    if (auto a = (*f)->find("allow_subagents"); a != (*f)->end()) {
      if (!a->is_boolean()) return wrong_type(*a, "a boolean");
      adaptive.allow_subagents = a->get<bool>();
    }
    if (auto m = (*f)->find("max_tokens"); m != (*f)->end() && !m->is_null()) {
      auto tokens = unsigned_field(*m);
      if (!tokens) return std::unexpected(tokens.error());
      adaptive.max_tokens = *tokens;
    }
    return M{std::move(adaptive)};
  }
  return unknown_variant(tag->name,
                         {"sequential", "fan_out", "collect", "conditional", "loop", "adaptive"});
}

Read<ErrorMode> read_error_mode(const Json& value) {
  auto tag = outer_tag(value, "ErrorMode");
  if (!tag) return std::unexpected(tag.error());
  if (tag->name == "fail" && (!tag->fields || tag->fields->is_null()))
    return ErrorMode{ErrorMode::Fail{}};
  if (tag->name == "skip" && (!tag->fields || tag->fields->is_null()))
    return ErrorMode{ErrorMode::Skip{}};
  if (tag->name == "retry") {
    Json positional;
    auto f =
        variant_fields(*tag, "struct variant ErrorMode::Retry", {"max_retries"}, 1, positional);
    if (!f) return std::unexpected(f.error());
    auto it = (*f)->find("max_retries");
    if (it == (*f)->end()) return missing("max_retries");
    auto n = unsigned_field(*it, "u32");
    if (!n || *n > UINT32_MAX) return wrong_type(*it, "u32");
    return ErrorMode{ErrorMode::Retry{static_cast<std::uint32_t>(*n)}};
  }
  if (tag->name == "fail" || tag->name == "skip") return wrong_type(*tag->fields, "unit variant");
  return unknown_variant(tag->name, {"fail", "skip", "retry"});
}

// The six variants of an aggregation strategy: tag, name in errors, members in declaration
// order, how many of them are required in an object, and the reader of one member's value.
struct AggregationVariant {
  std::string_view type, name;
  std::vector<std::string_view> fields;
  std::size_t required = 0;
  AggregationStrategy initial;
  std::function<Read<void>(std::size_t field, const Json& value, AggregationStrategy& into)> read;
};

Read<std::string> text_value(const Json& value) {
  if (!value.is_string()) return wrong_type(value, "a string");
  return value.get<std::string>();
}

// A negative integer is a value out of range, anything but an integer a value of the wrong type.
Read<std::uint64_t> u64_value(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return std::unexpected("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
                           "`, expected u64");
  }
  return unsigned_field(value);
}

const std::vector<AggregationVariant>& aggregation_variants() {
  using A = AggregationStrategy;
  const auto text_into = [](std::string& target, const Json& value) -> Read<void> {
    auto text = text_value(value);
    if (!text) return std::unexpected(text.error());
    target = std::move(*text);
    return {};
  };
  static const std::vector<AggregationVariant> kVariants = {
      {"concatenate",
       "Concatenate",
       {"separator"},
       1,
       {A::Concatenate{}},
       [=](std::size_t, const Json& v, A& a) {
         return text_into(std::get<A::Concatenate>(a.value).separator, v);
       }},
      {"json_array", "JsonArray", {}, 0, {A::JsonArray{}}, nullptr},
      {"consensus",
       "Consensus",
       {"threshold"},
       1,
       {A::Consensus{}},
       [](std::size_t, const Json& v, A& a) -> Read<void> {
         if (!v.is_number()) return wrong_type(v, "f32");
         std::get<A::Consensus>(a.value).threshold = v.get<float>();
         return {};
       }},
      {"best_of",
       "BestOf",
       {"evaluator_agent", "criteria"},
       2,
       {A::BestOf{}},
       [=](std::size_t i, const Json& v, A& a) {
         auto& best = std::get<A::BestOf>(a.value);
         return text_into(i == 0 ? best.evaluator_agent : best.criteria, v);
       }},
      {"summarize",
       "Summarize",
       {"summarizer_agent", "max_length"},
       1,
       {A::Summarize{}},
       [=](std::size_t i, const Json& v, A& a) -> Read<void> {
         auto& summary = std::get<A::Summarize>(a.value);
         if (i == 0) return text_into(summary.summarizer_agent, v);
         if (v.is_null()) return {};
         auto n = u64_value(v);
         if (!n) return std::unexpected(n.error());
         summary.max_length = *n;
         return {};
       }},
      {"custom",
       "Custom",
       {"aggregator_agent", "aggregation_prompt"},
       2,
       {A::Custom{}},
       [=](std::size_t i, const Json& v, A& a) {
         auto& custom = std::get<A::Custom>(a.value);
         return text_into(i == 0 ? custom.aggregator_agent : custom.aggregation_prompt, v);
       }},
  };
  return kVariants;
}

// The variant a tag names, or the tag's error.
Read<const AggregationVariant*> aggregation_variant(const Json& tag) {
  if (!tag.is_string()) return wrong_type(tag, "variant identifier");
  const auto& name = tag.get_ref<const std::string&>();
  for (const auto& variant : aggregation_variants()) {
    if (variant.type == name) return &variant;
  }
  return unknown_variant(
      name, {"concatenate", "json_array", "consensus", "best_of", "summarize", "custom"});
}

// The array form: the type, then exactly the variant's fields in their declared order; the
// elements there are read before the array's length is judged.
Read<AggregationStrategy> read_positional_aggregation(const Json& array) {
  if (array.empty()) return missing("type");
  auto variant = aggregation_variant(array[0]);
  if (!variant) return std::unexpected(variant.error());
  const AggregationVariant& v = **variant;
  AggregationStrategy out = v.initial;
  const std::size_t given = array.size() - 1;
  for (std::size_t i = 0; i < std::min(given, v.fields.size()); ++i) {
    if (auto read = v.read(i, array[i + 1], out); !read) return std::unexpected(read.error());
  }
  if (given != v.fields.size()) {
    const std::size_t n = v.fields.size();
    return std::unexpected(length_text(given) +
                           "struct variant AggregationStrategy::" + std::string(v.name) + " with " +
                           std::to_string(n) + (n == 1 ? " element" : " elements"));
  }
  return out;
}

// The object form: `type` wherever it stands, then the variant's members read as the object
// holds them (in key order), other members passed over, and the required ones not met named in
// declaration order.
Read<AggregationStrategy> read_aggregation(const Json& value) {
  if (value.is_array()) return read_positional_aggregation(value);
  if (!value.is_object()) return wrong_type(value, "internally tagged enum AggregationStrategy");
  auto tag = value.find("type");
  if (tag == value.end()) return missing("type");
  auto variant = aggregation_variant(*tag);
  if (!variant) return std::unexpected(variant.error());
  const AggregationVariant& v = **variant;
  AggregationStrategy out = v.initial;
  std::vector<bool> met(v.fields.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto at = std::find(v.fields.begin(), v.fields.end(), it.key());
    if (at == v.fields.end()) continue;
    const auto i = static_cast<std::size_t>(at - v.fields.begin());
    met[i] = true;
    if (auto read = v.read(i, *it, out); !read) return std::unexpected(read.error());
  }
  for (std::size_t i = 0; i < v.required; ++i) {
    if (!met[i]) return missing(v.fields[i]);
  }
  return out;
}

Ordered aggregation_json(const AggregationStrategy& strategy) {
  using A = AggregationStrategy;
  return std::visit(
      [](const auto& s) -> Ordered {
        using T = std::decay_t<decltype(s)>;
        Ordered out = Ordered::object();
        if constexpr (std::is_same_v<T, A::Concatenate>) {
          out["type"] = "concatenate";
          out["separator"] = s.separator;
        } else if constexpr (std::is_same_v<T, A::JsonArray>) {
          out["type"] = "json_array";
        } else if constexpr (std::is_same_v<T, A::Consensus>) {
          out["type"] = "consensus";
          out["threshold"] = document::detail::float_as_shortest_double(s.threshold);
        } else if constexpr (std::is_same_v<T, A::BestOf>) {
          out["type"] = "best_of";
          out["evaluator_agent"] = s.evaluator_agent;
          out["criteria"] = s.criteria;
        } else if constexpr (std::is_same_v<T, A::Summarize>) {
          out["type"] = "summarize";
          out["summarizer_agent"] = s.summarizer_agent;
          out["max_length"] = s.max_length ? Ordered(*s.max_length) : Ordered(nullptr);
        } else {
          out["type"] = "custom";
          out["aggregator_agent"] = s.aggregator_agent;
          out["aggregation_prompt"] = s.aggregation_prompt;
        }
        return out;
      },
      strategy.value);
}

Ordered error_mode_json(const ErrorMode& mode) {
  if (std::holds_alternative<ErrorMode::Fail>(mode.value)) return "fail";
  if (std::holds_alternative<ErrorMode::Skip>(mode.value)) return "skip";
  return Ordered{{"retry", {{"max_retries", std::get<ErrorMode::Retry>(mode.value).max_retries}}}};
}

Ordered step_json(const WorkflowStep& step) {
  Ordered out = Ordered::object();
  out["name"] = step.name;
  if (const auto* by_id = std::get_if<StepAgent::ById>(&step.agent.value)) {
    out["agent"] = {{"id", by_id->id}};
  } else {
    out["agent"] = {{"name", std::get<StepAgent::ByName>(step.agent.value).name}};
  }
  out["prompt_template"] = step.prompt_template;
  out["mode"] = Ordered::parse(types::step_mode_json(step.mode).dump());
  out["timeout_secs"] = step.timeout_secs;
  out["error_mode"] = error_mode_json(step.error_mode);
  out["output_var"] = step.output_var ? Ordered(*step.output_var) : Ordered(nullptr);
  out["collect_aggregation"] =
      step.collect_aggregation ? aggregation_json(*step.collect_aggregation) : Ordered(nullptr);
  return out;
}

std::string replace(std::string_view text, std::string from, std::string_view to) {
  const base::TextReplacement r{std::move(from), std::string(to)};
  return base::replace_each(text, {&r, 1});
}

}  // namespace

std::expected<AggregationStrategy, WorkflowError> read_aggregation_strategy(
    const nlohmann::json& value) {
  return base::map_error(read_aggregation(value), [](std::string message) {
    return WorkflowError::of(WorkflowErrorKind::InvalidInput, std::move(message));
  });
}

nlohmann::ordered_json workflow_steps_to_json(const std::vector<WorkflowStep>& steps) {
  Ordered out = Ordered::array();
  for (const auto& step : steps) out.push_back(step_json(step));
  return out;
}

nlohmann::ordered_json workflow_to_json(const Workflow& workflow) {
  Ordered out = Ordered::object();
  out["id"] = base::to_string(workflow.id);
  out["name"] = workflow.name;
  out["description"] = workflow.description;
  out["steps"] = workflow_steps_to_json(workflow.steps);
  out["created_at"] = types::write_cron_instant(workflow.created_at);
  return out;
}

namespace {

Read<WorkflowStep> read_step_value(const Json& value) {
  if (value.is_array()) {
    static constexpr std::string_view kKeys[] = {
        "name",         "agent",      "prompt_template", "mode",
        "timeout_secs", "error_mode", "output_var",      "collect_aggregation"};
    auto keyed = keyed_elements(value, kKeys, 4, "struct WorkflowStep");
    if (!keyed) return std::unexpected(keyed.error());
    return read_step_value(*keyed);
  }
  if (!value.is_object()) return wrong_type(value, "struct WorkflowStep");
  WorkflowStep step;
  auto name = text_field(value, "name");
  if (!name) return std::unexpected(name.error());
  step.name = *name;
  auto agent = value.find("agent");
  if (agent == value.end()) return missing("agent");
  if (agent->is_object() && agent->contains("id") && (*agent)["id"].is_string()) {
    step.agent = {StepAgent::ById{(*agent)["id"].get<std::string>()}};
  } else if (agent->is_object() && agent->contains("name") && (*agent)["name"].is_string()) {
    step.agent = {StepAgent::ByName{(*agent)["name"].get<std::string>()}};
  } else {
    return std::unexpected(
        std::string("data did not match any variant of untagged enum StepAgent"));
  }
  auto prompt = text_field(value, "prompt_template");
  if (!prompt) return std::unexpected(prompt.error());
  step.prompt_template = *prompt;
  auto mode = value.find("mode");
  if (mode == value.end()) return missing("mode");
  auto read_mode = read_step_mode(*mode);
  if (!read_mode) return std::unexpected(read_mode.error());
  step.mode = std::move(*read_mode);
  if (auto t = value.find("timeout_secs"); t != value.end()) {
    auto secs = unsigned_field(*t);
    if (!secs) return std::unexpected(secs.error());
    step.timeout_secs = *secs;
  }
  step.error_mode = {ErrorMode::Fail{}};
  if (auto e = value.find("error_mode"); e != value.end()) {
    auto read_mode_e = read_error_mode(*e);
    if (!read_mode_e) return std::unexpected(read_mode_e.error());
    step.error_mode = *read_mode_e;
  }
  if (auto o = value.find("output_var"); o != value.end() && !o->is_null()) {
    if (!o->is_string()) return wrong_type(*o, "a string");
    step.output_var = o->get<std::string>();
  }
  if (auto c = value.find("collect_aggregation"); c != value.end() && !c->is_null()) {
    auto strategy = read_aggregation(*c);
    if (!strategy) return std::unexpected(strategy.error());
    step.collect_aggregation = std::move(*strategy);
  }
  return step;
}

Read<Workflow> read_workflow_value(const Json& value) {
  if (value.is_array()) {
    static constexpr std::string_view kKeys[] = {"id", "name", "description", "steps",
                                                 "created_at"};
    auto keyed = keyed_elements(value, kKeys, 5, "struct Workflow");
    if (!keyed) return std::unexpected(keyed.error());
    return read_workflow_value(*keyed);
  }
  if (!value.is_object()) return wrong_type(value, "struct Workflow");
  Workflow workflow;
  auto id = value.find("id");
  if (id == value.end()) return missing("id");
  if (!id->is_string()) return wrong_type(*id, "a formatted UUID string");
  auto parsed = base::parse_uuid_any_form(id->get<std::string>());
  if (!parsed) return std::unexpected("UUID parsing failed: invalid UUID text " + id->dump());
  workflow.id = *parsed;
  auto name = text_field(value, "name");
  if (!name) return std::unexpected(name.error());
  workflow.name = *name;
  auto description = text_field(value, "description");
  if (!description) return std::unexpected(description.error());
  workflow.description = *description;
  auto steps = value.find("steps");
  if (steps == value.end()) return missing("steps");
  if (!steps->is_array()) return wrong_type(*steps, "a sequence");
  for (const auto& s : *steps) {
    auto step = read_step_value(s);
    if (!step) return std::unexpected(step.error());
    workflow.steps.push_back(std::move(*step));
  }
  auto created = value.find("created_at");
  if (created == value.end()) return missing("created_at");
  if (!created->is_string()) {
    return wrong_type(*created, "an RFC 3339 formatted date and time string");
  }
  auto at = types::parse_cron_instant(created->get<std::string>());
  if (!at) return std::unexpected(at.error().message);
  workflow.created_at = *at;
  return workflow;
}

// The readers' errors are the definition's faults.
WorkflowError invalid_definition(std::string message) {
  return WorkflowError::of(WorkflowErrorKind::InvalidInput, std::move(message));
}

}  // namespace

std::expected<WorkflowStep, WorkflowError> read_workflow_step(const nlohmann::json& value) {
  return base::map_error(read_step_value(value), invalid_definition);
}

std::expected<Workflow, WorkflowError> read_workflow(const nlohmann::json& value) {
  return base::map_error(read_workflow_value(value), invalid_definition);
}

std::string_view workflow_run_state_name(WorkflowRunState state) {
  switch (state) {
    case WorkflowRunState::Pending:
      return "pending";
    case WorkflowRunState::Running:
      return "running";
    case WorkflowRunState::Completed:
      return "completed";
    default:
      return "failed";
  }
}

std::string expand_variables(std::string_view prompt_template, std::string_view input,
                             const std::map<std::string, std::string>& variables) {
  std::string out = replace(prompt_template, "{{input}}", input);
  for (const auto& [name, value] : variables) out = replace(out, "{{" + name + "}}", value);
  return out;
}

std::expected<std::string, WorkflowError> apply_aggregation(
    const AggregationStrategy& strategy, const std::vector<std::string>& outputs) {
  using A = AggregationStrategy;
  if (outputs.empty()) return std::string();
  if (const auto* c = std::get_if<A::Concatenate>(&strategy.value)) {
    std::string out;
    for (std::size_t i = 0; i < outputs.size(); ++i) out += (i ? c->separator : "") + outputs[i];
    return out;
  }
  if (std::holds_alternative<A::JsonArray>(strategy.value)) {
    return Json(outputs).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (const auto* c = std::get_if<A::Consensus>(&strategy.value)) {
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const auto& o : outputs) {
      const std::string t(text::trim_white_space(o));
      auto it =
          std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == t; });
      if (it == counts.end())
        counts.emplace_back(t, 1);
      else
        ++it->second;
    }
    // The share is worked out in the threshold's own 32-bit precision: in 64 bits 0.1 of ten
    // outputs lies just above 1 and would ask for two agreeing outputs.
    const float threshold = std::clamp(c->threshold, 0.0f, 1.0f);
    const float share = threshold * static_cast<float>(outputs.size());
    const auto needed = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(share)));
    const auto best =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best->second >= needed) return best->first;
    std::string joined;
    for (std::size_t i = 0; i < outputs.size(); ++i) joined += (i ? "\n" : "") + outputs[i];
    return joined;
  }
  return std::unexpected(WorkflowError::of(
      WorkflowErrorKind::InvalidInput,
      "apply_aggregation() supports only concatenate/json_array/consensus; use agent "
      "collect path"));
}

std::string number_candidates(const std::vector<std::string>& outputs) {
  std::string out;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    out += (i ? "\n\n" : "") + std::to_string(i + 1) + ". " + outputs[i];
  }
  return out;
}

std::string build_best_of_prompt(std::string_view criteria,
                                 const std::vector<std::string>& outputs) {
  return "You are evaluating multiple candidate responses.\n\nCriteria:\n" + std::string(criteria) +
         "\n\nCandidates:\n\n" + number_candidates(outputs) +
         "\n\nReply with ONLY the number (1 to " + std::to_string(outputs.size()) +
         ") of the single best candidate. No other text.";
}

std::string build_summarize_prompt(std::optional<std::uint64_t> max_length,
                                   const std::vector<std::string>& outputs) {
  const std::string hint = max_length ? "Keep the summary under approximately " +
                                            std::to_string(*max_length) + " characters."
                                      : "";
  return "Summarize the following texts into one coherent response. " + hint + "\n\n" +
         number_candidates(outputs);
}

std::string build_custom_aggregation_prompt(std::string_view aggregation_prompt,
                                            const std::vector<std::string>& outputs,
                                            std::string_view initial_input,
                                            const std::map<std::string, std::string>& variables) {
  std::string as_json = Json(outputs).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out = replace(aggregation_prompt, "{{outputs_json}}", as_json);
  out = replace(out, "{{outputs}}", number_candidates(outputs));
  out = replace(out, "{{input}}", initial_input);
  for (const auto& [name, value] : variables) out = replace(out, "{{" + name + "}}", value);
  return out;
}

std::expected<std::size_t, WorkflowError> parse_best_of_choice(std::string_view reply,
                                                               std::size_t candidates) {
  if (candidates == 0) {
    return std::unexpected(
        WorkflowError::of(WorkflowErrorKind::InvalidInput, "no candidates for BestOf"));
  }
  const auto pick = [&](std::string_view piece) -> std::optional<std::size_t> {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    // Leading zeros keep a long number small; only a value past 64 bits is passed over.
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    if (n >= 1 && n <= candidates) return static_cast<std::size_t>(n - 1);
    return std::nullopt;
  };
  constexpr std::string_view kStrip = ".,;:!?()[]{}\"'";
  for (std::string_view piece : text::split_white_space(text::trim_white_space(reply))) {
    while (!piece.empty() && kStrip.find(piece.front()) != std::string_view::npos)
      piece.remove_prefix(1);
    while (!piece.empty() && kStrip.find(piece.back()) != std::string_view::npos)
      piece.remove_suffix(1);
    if (auto n = pick(piece)) return *n;
  }
  for (std::size_t i = 0; i < reply.size();) {
    if (reply[i] < '0' || reply[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < reply.size() && reply[j] >= '0' && reply[j] <= '9') ++j;
    if (auto n = pick(reply.substr(i, j - i))) return *n;
    i = j;
  }
  return std::unexpected(
      WorkflowError::of(WorkflowErrorKind::InvalidInput,
                        "could not parse candidate index 1.." + std::to_string(candidates) +
                            " from evaluator reply: " + document::printed_text(reply)));
}

}  // namespace velmiros::kernel
