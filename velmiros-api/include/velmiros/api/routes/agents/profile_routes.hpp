// What the dashboard's agent creation starts from: GET /api/profiles (the tool presets a manifest
// may name, each with the built-in tools it grants) and the templates, the agent folders of the
// home (GET /api/templates, GET /api/templates/{name}).
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/types/tools/tool_profile.hpp"

namespace velmiros::api {

// {"name", "tools"} of one preset.
nlohmann::json tool_profile_entry(types::ToolProfile profile);

Response get_api_profiles(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_templates(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_templates_name(const std::shared_ptr<AppState>& state, Request& request);

// The dashboard's group of a template, from its exact name; "General" for any name not known.
std::string_view template_category(std::string_view name);

}  // namespace velmiros::api
