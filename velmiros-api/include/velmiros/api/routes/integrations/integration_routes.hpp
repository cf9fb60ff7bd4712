// The integration and MCP-server routes: the installed and available integrations with the
// health of their servers, installing (from a template or as a custom server), validating,
// removing, reloading and reconnecting them, the recommended presets, the MCP servers the
// kernel is set up for and connected to with their readiness, and the Google Workspace OAuth
// application's credentials. Integration secrets go to the vault only; `integrations.toml`
// keeps the settings that are not secret.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::extensions {
struct IntegrationTemplate;
}
namespace velmiros::runtime {
class McpConnectionList;
}
namespace velmiros::types {
struct McpServerConfigEntry;
}

namespace velmiros::api {

Response get_api_integrations(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_integrations_available(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_integrations_health(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_integrations_add(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_integrations_validate(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_integrations_id(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_integrations_reload(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_integrations_id_reconnect(const std::shared_ptr<AppState>& state,
                                            Request& request);
Response get_api_integrations_mcp_presets(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_integrations_custom_validate(const std::shared_ptr<AppState>& state,
                                               Request& request);
Response post_api_integrations_custom_add(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_integrations_google_workspace_oauth(const std::shared_ptr<AppState>& state,
                                                      Request& request);
Response get_api_mcp_servers(const std::shared_ptr<AppState>& state, Request& request);

// The secret values and the plain settings of an install: a `config` entry naming a secret
// variable and an `env` entry naming one go to the first map; "allowed_paths" and the other
// declared variables to the second; `env` entries are placed after `config` entries and
// replace them; an `env` key naming no variable is skipped.
std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>
split_integration_env(const extensions::IntegrationTemplate& tmpl,
                      const std::map<std::string, std::string>& env,
                      const std::map<std::string, std::string>& config);

// The reply of GET /api/mcp/servers over the kernel's server entries and live connections.
nlohmann::json mcp_servers_reply(const std::vector<types::McpServerConfigEntry>& configured,
                                 const runtime::McpConnectionList& connections);

}  // namespace velmiros::api
