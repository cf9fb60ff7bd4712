// The hand routes: the catalogue with readiness, one hand in detail, the instances; install and
// upsert of posted HAND.toml content; activation; pause, resume and removal of an instance; the
// requirement check of a hand.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response get_api_hands(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_hands_active(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_hands_hand_id(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_hands_install(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_hands_upsert(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_hands_hand_id_activate(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_hands_hand_id_check_deps(const std::shared_ptr<AppState>& state,
                                           Request& request);
// GET needs credentials (it shows the chosen values); PUT replaces the instance's values and
// applies them to its agent.
Response get_api_hands_hand_id_settings(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_hands_hand_id_settings(const std::shared_ptr<AppState>& state, Request& request);
// Runs the platform's install line of every unmet requirement (only for a caller with the key,
// or from this machine when no key is set), each through the shell tool's guards.
Response post_api_hands_hand_id_install_deps(const std::shared_ptr<AppState>& state,
                                             Request& request);
Response post_api_hands_instances_id_pause(const std::shared_ptr<AppState>& state,
                                           Request& request);
Response post_api_hands_instances_id_resume(const std::shared_ptr<AppState>& state,
                                            Request& request);
// The instance's dashboard metrics from key-value memory (shared namespace first, then its
// agent's); and the page its agent has open in the browser, or {"active": false}.
Response get_api_hands_instances_id_stats(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_hands_instances_id_browser(const std::shared_ptr<AppState>& state,
                                            Request& request);
Response delete_api_hands_instances_id(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
