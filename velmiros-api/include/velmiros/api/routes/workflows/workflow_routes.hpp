// The workflow routes: create, replace and remove definitions (with their files), list and
// show them, run one and wait for its output, and the run history.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response get_api_workflows(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_workflows(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_workflows_id(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_workflows_id(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_workflows_id(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_workflows_id_run(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_workflows_id_runs(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
