// A user's own MCP server as the dashboard sends it: checked field by field (every problem is
// collected under its field path) and turned into an integration template with the values the
// user entered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/extensions/installer.hpp"
#include "velmiros/extensions/integration_template.hpp"

namespace velmiros::extensions {

struct ValidatedCustomMcp {
  IntegrationTemplate tmpl;
  FieldValues env_values;     // the values of secret variables
  FieldValues config_values;  // the values of plain variables
};

using FieldErrors = std::map<std::string, std::string>;

std::variant<ValidatedCustomMcp, FieldErrors> validate_custom_mcp(const nlohmann::json& input);
// Nothing when the (trimmed, non-empty) id is acceptable, else the message.
std::optional<std::string> check_custom_integration_id(std::string_view id);

}  // namespace velmiros::extensions
