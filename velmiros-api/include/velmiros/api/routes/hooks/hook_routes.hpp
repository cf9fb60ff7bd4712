// The served MCP endpoint and the two webhook routes: POST /mcp answers one JSON-RPC message
// per request over the system's tools; POST /hooks/wake publishes a wake event and POST
// /hooks/agent runs one agent turn, both behind the configured bearer token.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response post_mcp(const std::shared_ptr<AppState>& state, Request& request);
Response post_hooks_wake(const std::shared_ptr<AppState>& state, Request& request);
Response post_hooks_agent(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
