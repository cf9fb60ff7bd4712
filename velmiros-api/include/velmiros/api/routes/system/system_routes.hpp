// The small system routes this library answers: health, the agent list and the two resource
// snapshots.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/base/version.hpp"

namespace velmiros::api {

inline constexpr std::string_view kApiVersion = base::kVersion;

// {"status":"ok"|"degraded","version":...}: "ok" only when the database answers.
Response get_api_health(const std::shared_ptr<AppState>& state, Request& request);
// The registered agents, encoded on the large-stack thread.
Response get_api_agents(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_system_daemon_resources(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_system_agent_host_resources(const std::shared_ptr<AppState>& state,
                                             Request& request);
// One agent's processes (at most 200) and totals from the latest agent-host sample.
Response get_api_agents_id_host_resources(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
