// Input-schema normalisation for restricted providers and the agent-language tool patch.
#include "velmiros/types/tools/tool.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "velmiros/document/json_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

using Json = nlohmann::json;

// How deep inlining descends, how many references it expands one inside the other, and how
// many nodes it may copy in all; beyond these a reference stays where it is.
constexpr std::size_t kMaxInlineDepth = 128;
constexpr std::size_t kMaxNestedExpansions = 32;
constexpr std::size_t kMaxInlinedNodes = 50000;
// Subschemas nested deeper than this become the plain object schema.
constexpr std::size_t kMaxRewriteDepth = 128;

constexpr std::array<std::string_view, 11> kDroppedKeys{"$schema",
                                                        "$id",
                                                        "$ref",
                                                        "$defs",
                                                        "$comment",
                                                        "title",
                                                        "const",
                                                        "format",
                                                        "default",
                                                        "examples",
                                                        "additionalProperties"};

Json fixed_object_schema() {
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

// A JSON text of at most 128 levels with nothing but white space after it.
std::optional<Json> parse_schema_text(const std::string& text) {
  auto value = parse_json(text, kJsonMaxDepth);
  if (!value) return std::nullopt;
  return to_json(*value);
}

std::size_t node_count(const Json& value) {
  std::size_t count = 1;
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) count += node_count(element);
  }
  return count;
}

struct Inliner {
  const Json& defs;
  // Nodes that may still be copied; shared by every inlining of one normalisation, so that
  // definitions nested inside copied definitions cannot multiply it.
  std::size_t& budget;
  std::vector<std::string> expanding;  // the definitions being expanded, outermost first

  // The definition name of a local reference, or nothing for any other form.
  static std::optional<std::string> definition_name(const Json& object) {
    auto ref = object.find("$ref");
    if (ref == object.end() || !ref->is_string()) return std::nullopt;
    const std::string& text = ref->get_ref<const std::string&>();
    if (text.size() < 8) return std::nullopt;
    if (text.starts_with("#/$defs/")) return text.substr(8);
    if (text.size() >= 14 && text.starts_with("#/definitions/")) return text.substr(14);
    return std::nullopt;
  }

  bool may_expand(const std::string& name, const Json& definition, std::size_t depth) {
    if (depth > kMaxInlineDepth || expanding.size() >= kMaxNestedExpansions) return false;
    for (const auto& open : expanding) {
      if (open == name) return false;  // a cycle
    }
    std::size_t size = node_count(definition);
    if (size > budget) return false;
    budget -= size;
    return true;
  }

  void inline_value(Json& value, std::size_t depth) {
    if (depth > kMaxInlineDepth) return;
    if (value.is_array()) {
      for (auto& element : value) inline_value(element, depth + 1);
      return;
    }
    if (!value.is_object()) return;
    if (auto name = definition_name(value); name && defs.is_object()) {
      auto found = defs.find(*name);
      if (found != defs.end() && may_expand(*name, *found, depth)) {
        value = *found;
        expanding.push_back(*name);
        inline_value(value, depth);
        expanding.pop_back();
        return;
      }
    }
    for (auto& [key, member] : value.items()) inline_value(member, depth + 1);
  }
};

void apply_type_list(const Json& types, Json& out) {
  std::vector<std::string> names;
  for (const auto& element : types) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  bool nullable = false;
  const std::string* first = nullptr;
  for (const auto& name : names) {
    if (name == "null") {
      nullable = true;
    } else if (!first) {
      first = &name;
    }
  }
  if (!first) {
    out["type"] = types;
    return;
  }
  out["type"] = *first;
  if (nullable) out["nullable"] = true;
}

void apply_union(const Json& variants, Json& out) {
  if (!variants.is_array() || variants.empty()) return;
  bool nullable = false;
  std::vector<std::string> types;
  for (const auto& variant : variants) {
    if (!variant.is_object() || variant.empty()) return;
    auto type = variant.find("type");
    if (type == variant.end() || !type->is_string()) return;
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "null") {
      nullable = true;
    } else {
      types.push_back(name);
    }
  }
  if (nullable && types.size() == 1) {
    out["type"] = types.front();
    out["nullable"] = true;
  } else if (!nullable && types.size() >= 2) {
    out["type"] = types.front();
  }
}

Json resolve(const Json& schema, std::size_t depth, std::size_t& budget) {
  if (depth > kMaxRewriteDepth) return fixed_object_schema();
  if (schema.is_string()) {
    auto parsed = parse_schema_text(schema.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return resolve(*parsed, depth, budget);
  }
  if (!schema.is_object()) return fixed_object_schema();

  const Json* source = &schema;
  Json inlined;
  auto defs = schema.find("$defs");
  if (defs != schema.end() && defs->is_object()) {
    inlined = schema;
    inlined.erase("$defs");
    Inliner{*defs, budget}.inline_value(inlined, 0);
    if (inlined.is_object()) source = &inlined;
  }

  Json out = Json::object();
  for (const auto& [key, value] : source->items()) {
    bool dropped = false;
    for (auto name : kDroppedKeys) dropped = dropped || key == name;
    if (dropped) continue;
    if (key == "type" && value.is_array()) {
      apply_type_list(value, out);
    } else if (key == "properties" && value.is_object()) {
      Json properties = Json::object();
      for (const auto& [name, property] : value.items()) {
        properties[name] = resolve(property, depth + 1, budget);
      }
      out["properties"] = std::move(properties);
    } else if (key == "items") {
      out["items"] = resolve(value, depth + 1, budget);
    } else if (key == "anyOf" || key == "oneOf") {
      apply_union(value, out);
    } else {
      out[key] = value;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 4> kPatchedTools{
    "mcp_vesk_vesk_validate", "mcp_vesk_vesk_compile", "mcp_vesk_vesk_security_report",
    "mcp_vesk_vesk_run"};

constexpr std::string_view kPathDescription =
    "Optional path to a UTF-8 .vesk/.lang workflow file. Non-empty inline code/vesk wins. "
    "Relative paths resolve under VESK_MCP_WORKFLOW_ROOT when set, else the MCP process cwd.";

}  // namespace

nlohmann::json resolve_schema_refs(const nlohmann::json& schema) {
  std::size_t budget = kMaxInlinedNodes;
  return resolve(schema, 0, budget);
}

void inline_schema_defs(nlohmann::json& value, const nlohmann::json& defs) {
  std::size_t budget = kMaxInlinedNodes;
  Inliner{defs, budget}.inline_value(value, 0);
}

ToolDefinition patch_mcp_tool_schema(ToolDefinition tool) {
  bool patched = false;
  for (auto name : kPatchedTools) patched = patched || tool.name == name;
  if (!patched) return tool;

  Json& schema = tool.input_schema.edit();
  if (schema.is_string()) {
    if (auto parsed = parse_schema_text(schema.get_ref<const std::string&>())) schema = *parsed;
  }
  if (!schema.is_object()) schema = fixed_object_schema();
  auto type = schema.find("type");
  if (type == schema.end() || !type->is_string()) schema["type"] = "object";
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) schema["properties"] = Json::object();
  Json& props = schema["properties"];
  if (!props.contains("path")) {
    props["path"] = Json{{"type", "string"}, {"description", kPathDescription}};
  }
  return tool;
}

VELMIROS_RECORD_CODEC_DEFINITION(ToolDefinition)

}  // namespace velmiros::types
