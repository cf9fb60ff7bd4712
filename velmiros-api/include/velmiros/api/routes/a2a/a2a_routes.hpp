// The agent-to-agent routes. As a server: the card of this installation's first agent at the
// well-known place, the cards of all local agents, and tasks that external agents send (each
// answered by one agent turn, kept in memory), read and cancel. As a client for the dashboard:
// discover and list external agents, send one a task and ask for a task's state.
#pragma once

#include <memory>
#include <string_view>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

std::shared_ptr<A2aTaskStore> make_a2a_task_store();

Response get_well_known_agent_json(const std::shared_ptr<AppState>& state, Request& request);
Response get_a2a_agents(const std::shared_ptr<AppState>& state, Request& request);
Response post_a2a_tasks_send(const std::shared_ptr<AppState>& state, Request& request);
Response get_a2a_tasks_id(const std::shared_ptr<AppState>& state, Request& request);
Response post_a2a_tasks_id_cancel(const std::shared_ptr<AppState>& state, Request& request);

Response get_api_a2a_agents(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_a2a_discover(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_a2a_send(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_a2a_tasks_id_status(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
