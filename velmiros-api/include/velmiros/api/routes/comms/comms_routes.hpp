// The comms routes: the agent graph, the feed of inter-agent events with its live stream, and
// sending a message from one agent to another or posting a task to the shared queue.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response get_api_comms_topology(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_comms_events(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_comms_events_stream(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_comms_send(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_comms_task(const std::shared_ptr<AppState>& state, Request& request);

// The task payload with the orchestration trace id stamped into it; none when it is empty.
std::optional<nlohmann::json> stamp_task_payload(std::optional<nlohmann::json> payload,
                                                 const std::optional<std::string>& trace_id);

}  // namespace velmiros::api
