// The routes that look after one agent beyond a single message: its sessions (list, find by
// label, switch, reset, compact, clear), stopping its turn and deleting it, its identity files,
// its capability and tool views, and its skills and MCP servers.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::kernel {
class Kernel;
struct AgentEntry;
}  // namespace velmiros::kernel

namespace velmiros::api {

// Sessions.
Response get_api_agents_id_sessions(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_agents_id_sessions_by_label(const std::shared_ptr<AppState>& state,
                                             Request& request);
Response post_api_agents_id_sessions_switch(const std::shared_ptr<AppState>& state,
                                            Request& request);
Response post_api_agents_id_session_reset(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_agents_id_session_compact(const std::shared_ptr<AppState>& state,
                                            Request& request);
Response delete_api_agents_id_history(const std::shared_ptr<AppState>& state, Request& request);

// Stop and delete.
Response post_api_agents_id_stop(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_agents_id(const std::shared_ptr<AppState>& state, Request& request);

// Identity files of the workspace.
Response get_api_agents_id_files(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_agents_id_files_filename(const std::shared_ptr<AppState>& state, Request& request);

// Capability and tool views.
Response get_api_agents_id_capabilities(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_agents_id_tools(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_agents_id_llm_tools(const std::shared_ptr<AppState>& state, Request& request);
// GET /api/tools: the built-in tools and those of the connected MCP servers.
Response get_api_tools(const std::shared_ptr<AppState>& state, Request& request);

// Skills and MCP servers.
Response get_api_agents_id_skills(const std::shared_ptr<AppState>& state, Request& request);
Response put_api_agents_id_skills(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_agents_id_mcp_servers(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
