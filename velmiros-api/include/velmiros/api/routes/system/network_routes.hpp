// The peer network's status and peers, hints about the local network, and the editor bridge's
// set-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response get_api_network_status(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_peers(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_system_network_hints(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_system_editor_bridge_setup(const std::shared_ptr<AppState>& state,
                                            Request& request);

// A network interface whose name looks like a VPN or overlay tunnel (compared in lower case).
bool is_tunnel_interface(std::string_view name);
// The names of this machine's network interfaces, sorted, each once.
std::vector<std::string> interface_names();
// The hints for these interface names and the proxy variables of the environment.
nlohmann::json network_hints(const std::vector<std::string>& interface_names);

}  // namespace velmiros::api
