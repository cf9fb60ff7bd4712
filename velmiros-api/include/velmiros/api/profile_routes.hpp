// GET /api/profiles: the tool presets a manifest may name, each with the built-in tools it grants.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/http_message.hpp"
#include "velmiros/types/tool_profile.hpp"

namespace velmiros::api {

// {"name", "tools"} of one preset.
nlohmann::json tool_profile_entry(types::ToolProfile profile);

Response get_api_profiles(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
