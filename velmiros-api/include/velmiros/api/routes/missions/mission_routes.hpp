// The mission API: creating, listing and showing an agent's missions, moving them through their
// states, their statistics, recap and documents, the hand-off timeline, an agent's mission
// career, and the live stream of mission events.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response post_api_missions(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_missions(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_missions_id(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_missions_id_start(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_missions_id_pause(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_missions_id_resume(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_missions_id_cancel(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_missions_id_stats(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_missions_id_recap(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_missions_id_handoffs_feature(const std::shared_ptr<AppState>& state,
                                              Request& request);
Response get_api_missions_id_features_json(const std::shared_ptr<AppState>& state,
                                           Request& request);
Response get_api_missions_id_validation_state_json(const std::shared_ptr<AppState>& state,
                                                   Request& request);
Response get_api_missions_id_mission_md(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_missions_id_timeline(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_missions_events_stream(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_missions_agents_id_stats(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
