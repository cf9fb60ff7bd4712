// The JSON form of workflow definitions and the text helpers of a run.
#include "velmiros/kernel/workflows/workflow.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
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

// Members in the order of the text, so that a record's faults are met in that order.
using Json = nlohmann::ordered_json;
using Ordered = nlohmann::ordered_json;

// A reading fault: the reader's message and where it stands, as the path from the value being
// read to the value at fault (a key or an array position per step). `at_key` places it at the
// end of the last step's key rather than at the end of its value. A fault without a path lies
// in the value being read itself (the end of an object that misses a field, say).
using PathStep = std::variant<std::string, std::size_t>;
struct Fault {
  std::string message;
  std::vector<PathStep> path;
  bool at_key = false;
  Fault(std::string text) : message(std::move(text)) {}
  Fault(const char* text) : message(text) {}
};
template <class T>
using Read = std::expected<T, Fault>;

// The fault one step further in: `step` leads from the value being read to the one at fault.
std::unexpected<Fault> inside(Fault fault, PathStep step) {
  fault.path.insert(fault.path.begin(), std::move(step));
  return std::unexpected(std::move(fault));
}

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
  if (!it->is_string()) return inside(wrong_type(*it, "a string").error(), std::string(field));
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

// Placed at the name that names no variant: the key of an outer tag, or the string itself.
std::unexpected<Fault> unknown_variant(const std::string& name,
                                       const std::vector<std::string_view>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += (i ? ", `" : "`") + std::string(names[i]) + "`";
  }
  Fault fault("unknown variant `" + name + "`, expected one of " + list);
  fault.at_key = true;
  return std::unexpected(std::move(fault));
}

// A fault met in the body of an outer tag, placed from the tagged value: in the body under the
// variant's key, or at that key for a name that names no variant. A body given as an array has
// its fields at their positions in `names`.
Fault in_variant_body(Fault fault, const Json& value, const std::vector<std::string_view>& names) {
  if (!value.is_object() || value.size() != 1) {
    fault.path.clear();
    fault.at_key = false;
    return fault;
  }
  const Json& body = value.begin().value();
  if (!fault.at_key && body.is_array() && !fault.path.empty()) {
    if (const auto* key = std::get_if<std::string>(&fault.path.front())) {
      const auto at = std::find(names.begin(), names.end(), *key);
      if (at != names.end()) fault.path.front() = static_cast<std::size_t>(at - names.begin());
    }
  }
  fault.path.insert(fault.path.begin(), value.begin().key());
  return fault;
}

// A record read from its positional form: a fault under one of its keys is at that position.
Fault at_positions(Fault fault, std::span<const std::string_view> keys) {
  if (fault.path.empty()) return fault;
  if (const auto* key = std::get_if<std::string>(&fault.path.front())) {
    const auto at = std::find(keys.begin(), keys.end(), *key);
    if (at != keys.end()) fault.path.front() = static_cast<std::size_t>(at - keys.begin());
  }
  return fault;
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
  // A variant with fields named by a plain string expects a body of any such variant.
  if (!tag.fields) return std::unexpected("invalid type: unit variant, expected struct variant");
  if (!tag.fields->is_object()) {
    return std::unexpected("invalid type: " + found(*tag.fields) + ", expected " + shape);
  }
  return tag.fields;
}

// A count that fits 32 bits.
Read<std::uint32_t> u32_value(const Json& value) {
  auto n = unsigned_field(value, "u32");
  if (!n || *n > UINT32_MAX) return wrong_type(value, "u32");
  return static_cast<std::uint32_t>(*n);
}

// One member of an adaptive step's settings, read into `adaptive`.
Read<void> read_adaptive_member(const std::string& key, const Json& member,
                                types::StepMode::Adaptive& adaptive) {
  if (key == "max_iterations") {
    auto max = u32_value(member);
    if (!max) return std::unexpected(std::move(max.error()));
    adaptive.max_iterations = *max;
  } else if (key == "tool_allowlist" && !member.is_null()) {
    if (!member.is_array()) return wrong_type(member, "a sequence");
    std::vector<std::string> tools;
    for (const auto& name : member) {
      if (!name.is_string()) return inside(wrong_type(name, "a string").error(), tools.size());
      tools.push_back(name.get<std::string>());
    }
    adaptive.tool_allowlist = std::move(tools);
  } else if (key == "allow_subagents") {
    if (!member.is_boolean()) return wrong_type(member, "a boolean");
    adaptive.allow_subagents = member.get<bool>();
  } else if (key == "max_tokens" && !member.is_null()) {
    auto tokens = unsigned_field(member);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    adaptive.max_tokens = *tokens;
  }
  return {};
}

Read<types::StepMode> read_tagged_step_mode(const Json& value) {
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
    M::Loop loop;
    for (auto it = (*f)->begin(); it != (*f)->end(); ++it) {
      if (it.key() == "max_iterations") {
        auto max = u32_value(*it);
        if (!max) return inside(std::move(max.error()), it.key());
        loop.max_iterations = *max;
      } else if (it.key() == "until") {
        if (!it->is_string()) return inside(wrong_type(*it, "a string").error(), it.key());
        loop.until = it->get<std::string>();
      }
    }
    if (!(*f)->contains("max_iterations")) return missing("max_iterations");
    if (!(*f)->contains("until")) return missing("until");
    return M{std::move(loop)};
  }
  if (tag->name == "adaptive") {
    auto f = fields("Adaptive",
                    {"max_iterations", "tool_allowlist", "allow_subagents", "max_tokens"}, 1);
    if (!f) return std::unexpected(f.error());
    M::Adaptive adaptive;
    // A step that does not say otherwise may hand work on to sub-agents.
    adaptive.allow_subagents = true;
    for (auto it = (*f)->begin(); it != (*f)->end(); ++it) {
      if (auto read = read_adaptive_member(it.key(), *it, adaptive); !read) {
        return inside(std::move(read.error()), it.key());
      }
    }
    if (!(*f)->contains("max_iterations")) return missing("max_iterations");
    return M{std::move(adaptive)};
  }
  return unknown_variant(tag->name,
                         {"sequential", "fan_out", "collect", "conditional", "loop", "adaptive"});
}

// The field names of a step mode's variant, in their positional order.
std::vector<std::string_view> step_mode_fields(const Json& value) {
  if (!value.is_object() || value.size() != 1) return {};
  const std::string& name = value.begin().key();
  if (name == "conditional") return {"condition"};
  if (name == "loop") return {"max_iterations", "until"};
  if (name == "adaptive")
    return {"max_iterations", "tool_allowlist", "allow_subagents", "max_tokens"};
  return {};
}

Read<types::StepMode> read_step_mode(const Json& value) {
  auto mode = read_tagged_step_mode(value);
  if (!mode)
    return std::unexpected(
        in_variant_body(std::move(mode.error()), value, step_mode_fields(value)));
  return mode;
}

Read<ErrorMode> read_tagged_error_mode(const Json& value) {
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
    if (!n || *n > UINT32_MAX) return inside(wrong_type(*it, "u32").error(), "max_retries");
    return ErrorMode{ErrorMode::Retry{static_cast<std::uint32_t>(*n)}};
  }
  if (tag->name == "fail" || tag->name == "skip") return wrong_type(*tag->fields, "unit variant");
  return unknown_variant(tag->name, {"fail", "skip", "retry"});
}

Read<ErrorMode> read_error_mode(const Json& value) {
  auto mode = read_tagged_error_mode(value);
  if (!mode)
    return std::unexpected(in_variant_body(std::move(mode.error()), value, {"max_retries"}));
  return mode;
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
  if (!variant) {
    variant.error().at_key = false;
    return inside(std::move(variant.error()), std::size_t{0});
  }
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
  // The tag is read as it is met; the other members are read once the object has been read
  // whole, so their faults lie at its end.
  auto variant = aggregation_variant(*tag);
  if (!variant) {
    variant.error().at_key = false;
    return inside(std::move(variant.error()), "type");
  }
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
  out["mode"] = types::step_mode_json(step.mode);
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
  return base::map_error(read_aggregation(Json(value)), [](Fault fault) {
    return WorkflowError::of(WorkflowErrorKind::InvalidInput, std::move(fault.message));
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

// A step's agent, by id or by name: the first form the object fits.
Read<StepAgent> read_step_agent(const Json& value) {
  if (value.is_object()) {
    if (auto id = value.find("id"); id != value.end() && id->is_string()) {
      return StepAgent{StepAgent::ById{id->get<std::string>()}};
    }
    if (auto name = value.find("name"); name != value.end() && name->is_string()) {
      return StepAgent{StepAgent::ByName{name->get<std::string>()}};
    }
  }
  return std::unexpected(Fault("data did not match any variant of untagged enum StepAgent"));
}

// One member of a step, read into `step`.
Read<void> read_step_member(const std::string& key, const Json& member, WorkflowStep& step) {
  const auto text_into = [&](std::string& into) -> Read<void> {
    if (!member.is_string()) return wrong_type(member, "a string");
    into = member.get<std::string>();
    return {};
  };
  if (key == "name") return text_into(step.name);
  if (key == "prompt_template") return text_into(step.prompt_template);
  if (key == "agent") {
    auto agent = read_step_agent(member);
    if (!agent) return std::unexpected(std::move(agent.error()));
    step.agent = std::move(*agent);
  } else if (key == "mode") {
    auto mode = read_step_mode(member);
    if (!mode) return std::unexpected(std::move(mode.error()));
    step.mode = std::move(*mode);
  } else if (key == "timeout_secs") {
    auto secs = unsigned_field(member);
    if (!secs) return std::unexpected(std::move(secs.error()));
    step.timeout_secs = *secs;
  } else if (key == "error_mode") {
    auto mode = read_error_mode(member);
    if (!mode) return std::unexpected(std::move(mode.error()));
    step.error_mode = std::move(*mode);
  } else if (key == "output_var" && !member.is_null()) {
    step.output_var.emplace();
    return text_into(*step.output_var);
  } else if (key == "collect_aggregation" && !member.is_null()) {
    auto strategy = read_aggregation(member);
    if (!strategy) return std::unexpected(std::move(strategy.error()));
    step.collect_aggregation = std::move(*strategy);
  }
  return {};
}

// The members are read in the order of the text; the missing ones are named once the object
// has been read, in the order of the record.
Read<WorkflowStep> read_step_value(const Json& value) {
  static constexpr std::string_view kKeys[] = {
      "name",         "agent",      "prompt_template", "mode",
      "timeout_secs", "error_mode", "output_var",      "collect_aggregation"};
  if (value.is_array()) {
    auto keyed = keyed_elements(value, kKeys, 4, "struct WorkflowStep");
    if (!keyed) return std::unexpected(keyed.error());
    auto step = read_step_value(*keyed);
    if (!step) return std::unexpected(at_positions(std::move(step.error()), kKeys));
    return step;
  }
  if (!value.is_object()) return wrong_type(value, "struct WorkflowStep");
  WorkflowStep step;
  step.error_mode = {ErrorMode::Fail{}};
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (auto read = read_step_member(it.key(), *it, step); !read) {
      return inside(std::move(read.error()), it.key());
    }
  }
  for (std::string_view required : std::span(kKeys).first(4)) {
    if (!value.contains(std::string(required))) return missing(required);
  }
  return step;
}

// One member of a definition, read into `workflow`.
Read<void> read_workflow_member(const std::string& key, const Json& member, Workflow& workflow) {
  if (key == "id") {
    if (!member.is_string()) return wrong_type(member, "a formatted UUID string");
    auto parsed = base::parse_uuid_any_form(member.get<std::string>());
    if (!parsed)
      return std::unexpected(Fault("UUID parsing failed: invalid UUID text " + member.dump()));
    workflow.id = *parsed;
  } else if (key == "name" || key == "description") {
    if (!member.is_string()) return wrong_type(member, "a string");
    (key == "name" ? workflow.name : workflow.description) = member.get<std::string>();
  } else if (key == "steps") {
    if (!member.is_array()) return wrong_type(member, "a sequence");
    for (const auto& s : member) {
      auto step = read_step_value(s);
      if (!step) return inside(std::move(step.error()), workflow.steps.size());
      workflow.steps.push_back(std::move(*step));
    }
  } else if (key == "created_at") {
    if (!member.is_string())
      return wrong_type(member, "an RFC 3339 formatted date and time string");
    auto at = types::parse_cron_instant(member.get<std::string>());
    if (!at) return std::unexpected(Fault(at.error().message));
    workflow.created_at = *at;
  }
  return {};
}

Read<Workflow> read_workflow_value(const Json& value) {
  static constexpr std::string_view kKeys[] = {"id", "name", "description", "steps", "created_at"};
  if (value.is_array()) {
    auto keyed = keyed_elements(value, kKeys, 5, "struct Workflow");
    if (!keyed) return std::unexpected(keyed.error());
    auto workflow = read_workflow_value(*keyed);
    if (!workflow) return std::unexpected(at_positions(std::move(workflow.error()), kKeys));
    return workflow;
  }
  if (!value.is_object()) return wrong_type(value, "struct Workflow");
  Workflow workflow;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (auto read = read_workflow_member(it.key(), *it, workflow); !read) {
      return inside(std::move(read.error()), it.key());
    }
  }
  for (std::string_view required : kKeys) {
    if (!value.contains(std::string(required))) return missing(required);
  }
  return workflow;
}

// The readers' errors are the definition's faults.
WorkflowError invalid_definition(Fault fault) {
  return WorkflowError::of(WorkflowErrorKind::InvalidInput, std::move(fault.message));
}

}  // namespace

std::expected<WorkflowStep, WorkflowError> read_workflow_step(const nlohmann::json& value) {
  return base::map_error(read_step_value(Json(value)), invalid_definition);
}

std::expected<Workflow, WorkflowError> read_workflow(const nlohmann::json& value) {
  return base::map_error(read_workflow_value(Json(value)), invalid_definition);
}

namespace {

// What the reader makes of a value: a record, an enumeration or an agent selector whose keys
// it knows, or a value it takes whole.
enum class Shape { Workflow, Steps, Step, Agent, StepMode, ErrorMode, Aggregation, Fields, Other };

// The shape of the member `key` of a value of shape `shape`; nothing for a key the reader passes
// over. `variant` names the variant of an enumeration's body (`Fields`).
std::optional<Shape> member_shape(Shape shape, std::string_view key, std::string_view variant) {
  using Names = std::initializer_list<std::string_view>;
  const auto among = [&](Names names) { return std::ranges::find(names, key) != names.end(); };
  switch (shape) {
    case Shape::Workflow:
      if (key == "steps") return Shape::Steps;
      return among({"id", "name", "description", "created_at"}) ? std::optional(Shape::Other)
                                                                : std::nullopt;
    case Shape::Step:
      if (key == "agent") return Shape::Agent;
      if (key == "mode") return Shape::StepMode;
      if (key == "error_mode") return Shape::ErrorMode;
      if (key == "collect_aggregation") return Shape::Aggregation;
      return among({"name", "prompt_template", "timeout_secs", "output_var"})
                 ? std::optional(Shape::Other)
                 : std::nullopt;
    case Shape::Agent:
      return among({"id", "name"}) ? std::optional(Shape::Other) : std::nullopt;
    case Shape::StepMode:
    case Shape::ErrorMode:
      return Shape::Fields;
    case Shape::Fields:
      if (variant == "conditional")
        return among({"condition"}) ? std::optional(Shape::Other) : std::nullopt;
      if (variant == "loop")
        return among({"max_iterations", "until"}) ? std::optional(Shape::Other) : std::nullopt;
      if (variant == "adaptive") {
        return among({"max_iterations", "tool_allowlist", "allow_subagents", "max_tokens"})
                   ? std::optional(Shape::Other)
                   : std::nullopt;
      }
      if (variant == "retry")
        return among({"max_retries"}) ? std::optional(Shape::Other) : std::nullopt;
      return std::nullopt;
    case Shape::Aggregation:
      if (key == "type") return Shape::Other;
      for (const auto& v : aggregation_variants()) {
        if (v.type == variant) {
          return std::ranges::find(v.fields, key) != v.fields.end() ? std::optional(Shape::Other)
                                                                    : std::nullopt;
        }
      }
      return std::nullopt;
    case Shape::Steps:
    case Shape::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

// The shape of element `index` of an array read as a value of shape `shape` (a record given
// by its field values, or a list of steps).
Shape element_shape(Shape shape, std::size_t index) {
  static constexpr Shape kWorkflow[] = {Shape::Other, Shape::Other, Shape::Other, Shape::Steps,
                                        Shape::Other};
  static constexpr Shape kStep[] = {Shape::Other,    Shape::Agent,      Shape::Other,
                                    Shape::StepMode, Shape::Other,      Shape::ErrorMode,
                                    Shape::Other,    Shape::Aggregation};
  if (shape == Shape::Steps) return Shape::Step;
  if (shape == Shape::Workflow && index < std::size(kWorkflow)) return kWorkflow[index];
  if (shape == Shape::Step && index < std::size(kStep)) return kStep[index];
  return Shape::Other;
}

// The first key of the text that an object the reader knows gives a second time, met in the
// order of the text. Keys the reader passes over, and whatever their values hold, may repeat.
const document::TableEntry* first_repeated_key(const document::Value& value, Shape shape,
                                               std::string_view variant = {}) {
  if (shape == Shape::Other) return nullptr;
  if (value.is_array()) {
    const auto& elements = value.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (const auto* repeated = first_repeated_key(elements[i], element_shape(shape, i))) {
        return repeated;
      }
    }
    return nullptr;
  }
  if (!value.is_table()) return nullptr;
  // An aggregation's members are those of the variant its first `type` names.
  if (shape == Shape::Aggregation) {
    if (const auto* type = value.find("type"); type && type->is_string())
      variant = type->as_string();
  }
  // The key of an outer tag names the variant of its body.
  const bool tagged = shape == Shape::StepMode || shape == Shape::ErrorMode;
  std::set<std::string_view> seen;
  for (const auto& entry : value.as_table()) {
    const auto inner = member_shape(shape, entry.first, variant);
    if (!inner) continue;
    if (!seen.insert(entry.first).second) return &entry;
    const std::string_view body_variant = tagged ? std::string_view(entry.first) : variant;
    if (const auto* repeated = first_repeated_key(entry.second, *inner, body_variant)) {
      return repeated;
    }
  }
  return nullptr;
}

// Where a fault stands in the text: the end of the value its path leads to, or the end of that
// value's key. A path that leaves the text's values (a member the reader made itself) stops at
// the last value it reached.
document::SourcePos fault_place(const document::Value& root, const Fault& fault) {
  const document::Value* at = &root;
  bool whole = true;
  for (const auto& step : fault.path) {
    const document::Value* next = nullptr;
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (const auto* found = at->is_table() ? at->find(*key) : nullptr) next = found;
    } else if (at->is_array() && std::get<std::size_t>(step) < at->as_array().size()) {
      next = &at->as_array()[std::get<std::size_t>(step)];
    }
    if (!next) {
      whole = false;
      break;
    }
    at = next;
  }
  if (fault.at_key && whole && !fault.path.empty() &&
      std::holds_alternative<std::string>(fault.path.back())) {
    return at->key_end;
  }
  return at->end;
}

std::string placed(std::string message, document::SourcePos at) {
  return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

}  // namespace

namespace {

// A parsed definition read, or its first fault with the place where a reader meets it.
std::expected<Workflow, std::pair<std::string, document::SourcePos>> read_placed(
    const document::Value& root) {
  // A key given twice is refused where the second one ends.
  if (const auto* repeated = first_repeated_key(root, Shape::Workflow)) {
    return std::unexpected(
        std::pair{"duplicate field `" + repeated->first + "`", repeated->second.key_end});
  }
  auto workflow = read_workflow_value(document::to_ordered_json(root));
  if (!workflow) {
    return std::unexpected(
        std::pair{std::move(workflow.error().message), fault_place(root, workflow.error())});
  }
  return std::move(*workflow);
}

}  // namespace

std::expected<Workflow, WorkflowError> read_workflow_text(std::string_view text) {
  auto parsed = document::parse_json(text);
  if (!parsed) {
    // A fault of the definition in the text before its syntax fault is met first.
    if (auto prefix = document::parse_json_prefix(text)) {
      auto early = read_placed(*prefix);
      document::ReadError met;
      if (!early) met.end_position = early.error().second;
      if (!early && document::record_fault_met_first(met, parsed.error())) {
        return std::unexpected(
            invalid_definition(placed(std::move(early.error().first), early.error().second)));
      }
    }
    return std::unexpected(invalid_definition(parsed.error().json_text()));
  }
  auto workflow = read_placed(*parsed);
  if (!workflow) {
    return std::unexpected(
        invalid_definition(placed(std::move(workflow.error().first), workflow.error().second)));
  }
  return std::move(*workflow);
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
