// The skill marketplace routes: install by name from the system's own marketplace and its
// search; the Vondrel marketplace's search, catalogue pages, one skill's detail and main file,
// and the installation of one of its skills.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response post_api_skills_install(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_marketplace_search(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_vondrel_search(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_vondrel_browse(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_vondrel_skill_slug(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_vondrel_skill_slug_code(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_vondrel_install(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
