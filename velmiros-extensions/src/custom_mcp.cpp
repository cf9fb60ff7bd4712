// Validation of a custom MCP server sent by the dashboard.
#include "velmiros/extensions/custom_mcp.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "velmiros/extensions/builtin_integrations.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::extensions {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> trimmed_string(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string text(text::trim_white_space(value->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> check_custom_integration_id(std::string_view id) {
  if (id.size() >= 64) return "id must be at most 63 characters";
  if (id.empty() || id.front() < 'a' || id.front() > 'z') {
    return "id must start with a lowercase ASCII letter";
  }
  for (char c : id.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return "id may only contain lowercase letters, digits, hyphens, and underscores";
  }
  return std::nullopt;
}

namespace {

// The id (unique, not a built-in's), the display name, the icon and the description.
void read_identity(const json& input, IntegrationTemplate& tmpl, FieldErrors& errors) {
  if (auto id = trimmed_string(member(input, "id"))) {
    tmpl.id = *id;
    if (auto message = check_custom_integration_id(*id)) errors["id"] = *message;
    if (is_builtin_integration_id(*id)) {
      errors["id"] = "This id is reserved for a built-in integration. Pick another id.";
    }
  } else {
    errors["id"] = "Required: unique id (e.g. my-github-tool)";
  }
  if (auto name = trimmed_string(member(input, "name"))) {
    tmpl.name = *name;
  } else {
    errors["name"] = "Display name is required";
  }
  const json* icon = member(input, "icon");
  tmpl.icon = icon && icon->is_string() ? icon->get<std::string>() : "\U0001F50C";
  tmpl.description = trimmed_string(member(input, "description"))
                         .value_or("Custom MCP server (added from the dashboard).");
}

// The transport: a command with its arguments (stdio), or a URL (sse, http).
void read_transport(const json& input, IntegrationTemplate& tmpl, FieldErrors& errors) {
  const json* transport = member(input, "transport");
  if (!transport || !transport->is_object()) {
    errors["transport"] = "transport object is required (type, command/args or url)";
    return;
  }
  const json* type_value = member(*transport, "type");
  const std::string type = type_value && type_value->is_string()
                               ? text::unicode_lower(type_value->get_ref<const std::string&>())
                               : std::string();
  if (type.empty()) {
    errors["transport.type"] = "transport.type is required (stdio, sse, or http)";
  } else if (type == "stdio") {
    if (auto command = trimmed_string(member(*transport, "command"))) {
      types::McpTransportEntry::Stdio stdio{*command, {}};
      if (const json* args = member(*transport, "args"); args && args->is_array()) {
        for (std::size_t i = 0; i < args->size(); ++i) {
          if ((*args)[i].is_string()) {
            stdio.args.push_back((*args)[i].get<std::string>());
          } else {
            errors["transport.args." + std::to_string(i)] = "Each arg must be a string";
          }
        }
      }
      tmpl.transport.kind = std::move(stdio);
    } else {
      errors["transport.command"] = "stdio transport requires non-empty command";
    }
  } else if (type == "sse" || type == "http") {
    if (auto url = trimmed_string(member(*transport, "url"))) {
      if (type == "sse") {
        tmpl.transport.kind = types::McpTransportEntry::Sse{*url};
      } else {
        tmpl.transport.kind = types::McpTransportEntry::Http{*url};
      }
    } else {
      errors["transport.url"] = type + " transport requires non-empty url";
    }
  } else {
    errors["transport.type"] = "unknown transport type '" + type + "' (use stdio, sse, or http)";
  }
}

// One declared variable of the server's environment; its value goes to the secrets or the
// plain settings as the entry says.
void read_env_entry(const json& entry, const std::string& path, std::set<std::string>& seen,
                    ValidatedCustomMcp& out, FieldErrors& errors) {
  if (!entry.is_object()) {
    errors[path] = "Each env entry must be an object";
    return;
  }
  auto name = trimmed_string(member(entry, "name"));
  if (!name) {
    errors[path + ".name"] = "Environment variable name is required";
    return;
  }
  if (!seen.insert(*name).second) {
    errors[path + ".name"] = "Duplicate environment variable name '" + *name + "'";
    return;
  }
  RequiredEnvVar var;
  var.name = *name;
  const json* secret = member(entry, "is_secret");
  var.is_secret = secret && secret->is_boolean() ? secret->get<bool>() : true;
  const json* label = member(entry, "label");
  var.label = label && label->is_string() ? label->get<std::string>() : *name;
  const json* help = member(entry, "help");
  var.help = help && help->is_string() ? help->get<std::string>()
                                       : "Set this variable for the MCP server process.";
  const json* value = member(entry, "value");
  std::string text = value && value->is_string() ? value->get<std::string>() : "";
  (var.is_secret ? out.env_values : out.config_values)[*name] = std::move(text);
  out.tmpl.required_env.push_back(std::move(var));
}

void read_env(const json& input, ValidatedCustomMcp& out, FieldErrors& errors) {
  const json* env = member(input, "env");
  if (!env || env->is_null()) return;
  if (!env->is_array()) {
    errors["env"] = "env must be an array of objects";
    return;
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < env->size(); ++i) {
    read_env_entry((*env)[i], "env." + std::to_string(i), seen, out, errors);
  }
}

void read_headers(const json& input, IntegrationTemplate& tmpl, FieldErrors& errors) {
  const json* headers = member(input, "headers");
  if (!headers || headers->is_null()) return;
  if (!headers->is_array()) {
    errors["headers"] = "headers must be an array of strings";
    return;
  }
  for (std::size_t i = 0; i < headers->size(); ++i) {
    const json& line = (*headers)[i];
    if (!line.is_string()) {
      errors["headers." + std::to_string(i)] =
          "Each header must be a string (e.g. \"Authorization: Bearer \u2026\")";
      continue;
    }
    std::string trimmed(text::trim_white_space(line.get_ref<const std::string&>()));
    if (!trimmed.empty()) tmpl.mcp_headers.push_back(std::move(trimmed));
  }
}

void read_timeout(const json& input, IntegrationTemplate& tmpl, FieldErrors& errors) {
  const json* timeout = member(input, "timeout_secs");
  if (!timeout || timeout->is_null()) return;
  if (timeout->is_number_unsigned() ||
      (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)) {
    const auto secs = timeout->get<std::uint64_t>();
    if (secs < 1 || secs > 600) {
      errors["timeout_secs"] = "timeout_secs must be between 1 and 600";
    } else {
      tmpl.mcp_timeout_secs = secs;
    }
  } else if (timeout->is_number()) {
    // A negative or fractional number counts as no time-out.
  } else {
    errors["timeout_secs"] = "timeout_secs must be a positive integer or omitted";
  }
}

}  // namespace

std::variant<ValidatedCustomMcp, FieldErrors> validate_custom_mcp(const json& input) {
  FieldErrors errors;
  ValidatedCustomMcp out;
  read_identity(input, out.tmpl, errors);
  read_transport(input, out.tmpl, errors);
  read_env(input, out, errors);
  read_headers(input, out.tmpl, errors);
  read_timeout(input, out.tmpl, errors);
  if (!errors.empty()) return errors;
  out.tmpl.category = IntegrationCategory::DevTools;
  out.tmpl.tags = {"custom"};
  return out;
}

}  // namespace velmiros::extensions
