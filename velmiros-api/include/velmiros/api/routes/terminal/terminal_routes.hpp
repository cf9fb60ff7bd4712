// The operator terminal's routes: its sessions (list, create, read, mode, close, snapshot,
// links), the commands agents propose for them (propose, list, approve, reject), an agent's
// background jobs, and the live stream of a session over a WebSocket.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response get_api_terminal_sessions(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_terminal_sessions(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_terminal_sessions_id(const std::shared_ptr<AppState>& state, Request& request);
Response patch_api_terminal_sessions_id(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_terminal_sessions_id(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_terminal_sessions_id_snapshot(const std::shared_ptr<AppState>& state,
                                               Request& request);
Response get_api_terminal_sessions_id_links(const std::shared_ptr<AppState>& state,
                                            Request& request);

Response post_api_terminal_sessions_id_agent_commands(const std::shared_ptr<AppState>& state,
                                                      Request& request);
Response get_api_terminal_sessions_id_agent_commands(const std::shared_ptr<AppState>& state,
                                                     Request& request);
Response get_api_terminal_proposals(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_terminal_proposal_approve(const std::shared_ptr<AppState>& state,
                                            Request& request);
Response post_api_terminal_proposal_reject(const std::shared_ptr<AppState>& state,
                                           Request& request);
Response get_api_agents_id_background_jobs(const std::shared_ptr<AppState>& state,
                                           Request& request);

Response get_api_terminal_sessions_id_ws(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
