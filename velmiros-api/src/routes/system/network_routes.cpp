// The peer network's status and peers, hints about VPN tunnels and proxy variables, and what an
// editor extension needs to reach this daemon.
#include <ifaddrs.h>

#include <set>

#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/routes/api_timestamp.hpp"
#include "velmiros/api/routes/request_checks.hpp"
#include "velmiros/api/routes/system/network_routes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/wire/peer/peer_node.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;

// Unset, blank and invalid UTF-8 all count as not set, so a variable holding three spaces gives
// false. Only the yes or no leaves this function; the value, which may carry proxy credentials,
// does not get into the reply.
bool proxy_set(const char* name) {
  auto value = base::process_env().get(name);
  return value && text::is_valid_utf8(*value) && !text::trim_white_space(*value).empty();
}

// A header value of tab and visible ASCII only; anything else does not count.
std::optional<std::string> plain_header(const Request& request, std::string_view name) {
  auto value = request.headers.first(name);
  if (!value) return std::nullopt;
  // Space passes as well as the visible characters. Bytes from 0x80 up are refused whether `char`
  // is signed or not: they are either negative, and so below the space, or above `~`. One bad
  // character drops the entire value, and the caller moves on to its next source.
  for (char c : *value) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace

// Matches by name alone and ignores case. The short prefixes count only at the start, because they
// occur inside ordinary words: searched for anywhere, `tun` would also match `fortune0`.
bool is_tunnel_interface(std::string_view name) {
  const std::string n = text::to_ascii_lower(name);
  for (std::string_view prefix : {"utun", "tun", "tap", "wg"}) {
    if (n.starts_with(prefix)) return true;
  }
  // These are distinctive enough to be accepted at any position, so `ppp0` matches here.
  for (std::string_view part : {"wintun", "wireguard", "ppp", "ipsec", "l2tp", "nordlynx",
                                "zerotier", "tailscale", "openvpn", "warp", "nordvpn", "cisco"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  // Catches other names that end in `vpn`: `myvpn` matches, `vpn0` does not.
  return n.size() >= 3 && n.ends_with("vpn");
}

// Takes the names as a parameter instead of reading the interfaces itself, so its result depends
// only on that list and on the proxy variables.
Json network_hints(const std::vector<std::string>& names) {
  std::vector<std::string> tunnels;
  for (const auto& name : names) {
    if (is_tunnel_interface(name)) tunnels.push_back(name);
  }
  std::string confidence = "none";
  if (!tunnels.empty()) {
    confidence = "low";
    // Any tunnel gives at least low, and one name of a stronger kind lifts the whole result to
    // medium; nothing lowers it again. So `ppp0` alone gives low, while `ppp0` with `utun3` gives
    // medium.
    for (const auto& t : tunnels) {
      const std::string lower = text::to_ascii_lower(t);
      if (lower.starts_with("utun") || lower.starts_with("tun") || lower.starts_with("wg") ||
          lower.find("wintun") != std::string::npos) {
        confidence = "medium";
      }
    }
  }
  Json proxies = {{"all_proxy", proxy_set("ALL_PROXY")},
                  {"http_proxy", proxy_set("HTTP_PROXY")},
                  {"https_proxy", proxy_set("HTTPS_PROXY")},
                  {"no_proxy", proxy_set("NO_PROXY")}};
  // Created as an array so that a reply without notes carries `[]` and not null.
  Json notes = Json::array();
  if (!tunnels.empty()) {
    notes.push_back(
        "Virtual tunnel network interfaces are present (common when a VPN is active). Outbound "
        "HTTPS to LLM APIs may be blocked or filtered; the local dashboard connection is usually "
        "unaffected.");
  }
  bool any_proxy = false;
  for (const auto& [name, set] : proxies.items()) any_proxy = any_proxy || set.get<bool>();
  if (any_proxy) {
    notes.push_back(
        "HTTP_PROXY / HTTPS_PROXY / ALL_PROXY may affect how the daemon reaches API providers. "
        "Ensure the proxy allows your provider endpoints.");
  }
  // The JSON library turns this list into an object because each element is a pair that starts
  // with a string. One element of another shape would turn the whole reply into an array.
  return {{"confidence", confidence},       {"interface_names", names},
          {"likely_vpn", !tunnels.empty()}, {"notes", notes},
          {"proxy_env", proxies},           {"tunnel_interface_names", tunnels}};
}

// The peer node is not part of this build: no node runs, so there is no id, address or peer.
Response get_api_network_status(const std::shared_ptr<AppState>& state, Request&) {
  const auto& config = *state->kernel->config;
  std::size_t total = 0, connected = 0;
  std::string listen, node_id;
  auto core = state->kernel->core.lock();
  // Without a kernel or a node the counts stay 0 and both strings stay empty, and the reply is
  // still 200.
  if (auto node = core ? core->peer_node() : nullptr) {
    listen = node->local_address();
    node_id = node->config().node_id;
    // Every listed peer counts towards the total, whatever its state: three peers with two
    // Connected give total 3 and connected 2.
    for (const auto& peer : node->registry()->list_peers()) {
      ++total;
      if (peer.state == wire::PeerState::Connected) ++connected;
    }
  }
  // `enabled` comes from the configuration alone and needs both the flag and a shared secret. It
  // says nothing about a running node, so it can be true while `listen_address` is empty.
  return json_reply(
      200, Json{{"connected_peers", connected},
                {"enabled", config.network_enabled && !config.network.shared_secret.empty()},
                {"listen_address", listen},
                {"node_id", node_id},
                {"total_peers", total}});
}

Response get_api_peers(const std::shared_ptr<AppState>& state, Request&) {
  Json peers = Json::array();
  auto core = state->kernel->core.lock();
  if (auto registry = core ? core->peer_registry() : nullptr) {
    for (const auto& peer : registry->list_peers()) {
      // An explicit array, so that a peer without agents is sent with `[]`.
      Json agents = Json::array();
      for (const auto& agent : peer.agents)
        agents.push_back({{"id", agent.id}, {"name", agent.name}});
      peers.push_back({{"address", peer.address},
                       {"agents", std::move(agents)},
                       {"connected_at", api_timestamp(peer.connected_at)},
                       {"node_id", peer.node_id},
                       {"node_name", peer.node_name},
                       {"protocol_version", peer.protocol_version},
                       {"state", wire::peer_state_name(peer.state)}});
    }
  }
  // Must be read before the reply is built: there `peers` is moved away ahead of `total`, and a
  // moved-from JSON value has size 0.
  const std::size_t total = peers.size();
  return json_reply(200, Json{{"peers", std::move(peers)}, {"total", total}});
}

// The system lists one entry per address, so an interface with an IPv4 and an IPv6 address turns
// up twice. The set removes such repeats and gives the names a stable, sorted order.
std::vector<std::string> interface_names() {
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  // On failure there is no list to free. The empty result makes the hints report no tunnels, not
  // an error.
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    // The name is copied into the set, which matters because the list that owns it is freed before
    // the return.
    if (at->ifa_name) names.insert(at->ifa_name);
  }
  ::freeifaddrs(list);
  return {names.begin(), names.end()};
}

Response get_api_system_network_hints(const std::shared_ptr<AppState>&, Request&) {
  return json_reply(200, network_hints(interface_names()));
}

Response get_api_system_editor_bridge_setup(const std::shared_ptr<AppState>& state,
                                            Request& request) {
  const auto& config = *state->kernel->config;
  std::string base_url, source;
  const std::string scheme = plain_header(request, "x-forwarded-proto").value_or("http");
  auto host = plain_header(request, "x-forwarded-host");
  if (!host) host = plain_header(request, "host");
  if (host) {
    base_url = scheme + "://" + *host;
    source = "request";
  } else {
    std::string listen(text::trim_white_space(config.api_listen));
    base_url = listen.starts_with("http://") || listen.starts_with("https://") ? listen
                                                                               : "http://" + listen;
    source = "config";
  }
  Json agents = Json::array();
  if (auto core = state->kernel->core.lock()) {
    // Held in a local for the whole loop, since each `summary` refers into it.
    const auto listed = core->agents().registry().summaries();
    for (const auto& summary : *listed) {
      agents.push_back({{"id", base::to_string(summary.id)}, {"name", summary.name}});
    }
  }
  // Passed on as text, not parsed: "300" is sent as the string "300", and unset or blank becomes
  // null. The UTF-8 check matters because the JSON library by default throws when it serialises an
  // invalid string.
  auto max_age = base::process_env().get("VELMIROS_EDITOR_BRIDGE_MAX_AGE_SEC");
  Json max_age_json =
      max_age && text::is_valid_utf8(*max_age) && !text::trim_white_space(*max_age).empty()
          ? Json(*max_age)
          : Json(nullptr);
  // The API key itself is not sent: the reply says only whether one is configured, and the
  // settings snippet leaves its field empty for the user to fill in. The snippet proposes the
  // first listed agent, or an empty id when there is none. `agents` is copied and not moved into
  // its field, because the snippet reads it again later in the same expression.
  return json_reply(
      200,
      Json{{"agents", agents},
           {"api_key_configured", !text::trim_white_space(config.api_key).empty()},
           {"api_listen_config", config.api_listen},
           {"base_url", base_url},
           {"base_url_source", source},
           {"daemon_env",
            {{"VELMIROS_ATTACH_CARGO_DIAGNOSTICS",
              env_flag_enabled("VELMIROS_ATTACH_CARGO_DIAGNOSTICS")},
             {"VELMIROS_ATTACH_TYPESCRIPT_DIAGNOSTICS",
              env_flag_enabled("VELMIROS_ATTACH_TYPESCRIPT_DIAGNOSTICS")},
             {"VELMIROS_EDITOR_BRIDGE_INJECT", env_flag_enabled("VELMIROS_EDITOR_BRIDGE_INJECT")},
             {"VELMIROS_EDITOR_BRIDGE_MAX_AGE_SEC", max_age_json},
             {"VELMIROS_SESSION_TURN_DELTA", env_flag_enabled("VELMIROS_SESSION_TURN_DELTA")}}},
           {"documentation_paths",
            {{"agent_ide_roadmap", "docs/agent-ide-gap-roadmap.md"},
             {"extension_mvp", "docs/editor-bridge-extension-mvp.md"}}},
           {"troubleshooting",
            {"Extension settings live in VS Code / Cursor: search `velmiros.bridge`.",
             "If the daemon has `api_key` set in config.toml, use the same string as "
             "`velmiros.bridge.apiKey` (Authorization: Bearer).",
             "Pick an agent id from GET /api/agents or the dashboard agent list \u2014 it must be "
             "a UUID.",
             "Enable injection on the next chat turn only when VELMIROS_EDITOR_BRIDGE_INJECT=1 is "
             "set on the daemon process.",
             "Stale payloads: set VELMIROS_EDITOR_BRIDGE_MAX_AGE_SEC (seconds); API adds "
             "received_at_ms automatically."}},
           {"vscode_settings_snippet",
            {{"velmiros.bridge.agentId", agents.empty() ? Json("") : agents[0]["id"]},
             {"velmiros.bridge.apiKey", ""},
             {"velmiros.bridge.baseUrl", base_url},
             {"velmiros.bridge.debounceMs", 500},
             {"velmiros.bridge.enabled", true},
             {"velmiros.bridge.sendSelection", true}}}});
}

}  // namespace velmiros::api
