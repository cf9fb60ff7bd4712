// The tool presets and their tools; the open preset `custom` is not listed.
#include "velmiros/api/profile_routes.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::api {

nlohmann::json tool_profile_entry(types::ToolProfile profile) {
  return {{"name", types::written_name(profile)},
          {"tools", types::tool_names_for_profile(profile)}};
}

Response get_api_profiles(const std::shared_ptr<AppState>&, Request&) {
  using P = types::ToolProfile;
  nlohmann::json list = nlohmann::json::array();
  for (P profile : {P::Minimal, P::Coding, P::Research, P::Messaging, P::Automation, P::Full}) {
    list.push_back(tool_profile_entry(profile));
  }
  return Response::json(200, list.dump());
}

}  // namespace velmiros::api
