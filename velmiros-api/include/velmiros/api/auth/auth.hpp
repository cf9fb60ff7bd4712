// The authentication layer: public paths, the API key (bearer, `x-api-key`, `token=` query),
// the local operator token (bearer or `x-api-key`) and a dashboard session (its id in the same
// headers; signed in by login or traded for the token or the key); everything else gets 401.
// Being local counts for nothing: every program of the machine, the daemon's own tool children
// among them, is local. No cookie counts either: a browser sends those of 127.0.0.1 to every
// port of it, so a server an agent starts there would receive them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/auth/session_auth.hpp"
#include "velmiros/api/layer.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

struct ApiAuthSettings {
  std::string api_key;  // trimmed; empty: no key configured
  // The local operator token (operator_token.hpp); never empty once the router is built.
  std::string operator_token;
  std::uint64_t session_ttl_hours = 168;
  // The open dashboard sessions, shared by every copy of the settings; none: no session opens
  // anything.
  std::shared_ptr<DashboardSessions> sessions;
};

inline constexpr std::string_view kMissingBearerError =
    "Missing Authorization: Bearer <api_key> header";
inline constexpr std::string_view kInvalidApiKeyError = "Invalid API key";

bool request_is_loopback(const Request& request);

// The operations that stop the daemon, write support bundles, serve home files, plant schedules
// or stream the logs and events: like every protected route they need credentials, and a page
// must also be the daemon's own to ask for them (the Origin guard).
bool is_loopback_only_operation(std::string_view method, std::string_view path);
// Operations admitted without credentials from any peer.
bool is_public_operation(std::string_view method, std::string_view path);
// The switch that lets POST /a2a/tasks/send run a turn for a caller without the API key.
inline constexpr std::string_view kA2aOpenTaskSendSwitch = "VELMIROS_A2A_OPEN_TASK_SEND";

// The routes an outside service calls with a secret of its own, which the route checks: the
// webhooks (their token of at least 32 bytes) and the agent-to-agent task send once its open
// switch is on. Admitted without the operator's credentials while no API key is set.
bool checks_its_own_caller(std::string_view method, std::string_view path);

// The token of an `Authorization: Bearer ...` value (visible bytes, exact "Bearer " prefix).
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);
// The raw rest of the first `token=` piece of the query.
std::optional<std::string_view> query_token(std::optional<std::string_view> query);

// True when the request presents the configured key (bearer, `x-api-key` or `token=`); never
// when no key is configured.
bool presents_api_key(const Request& request, std::string_view api_key);

// True when the request carries the operator token or the configured key in a header (or the
// key in the query): what a session is opened with.
bool presents_token_or_key(const ApiAuthSettings& settings, const Request& request);

// True when the request presents credentials that open the protected routes: the configured
// key, the operator token or the id of an open dashboard session.
bool presents_credentials(const ApiAuthSettings& settings, const Request& request);

// The user of the open session whose id the request carries (Bearer or `x-api-key`): the
// login's user, or kOperatorSessionUser for one opened with the token or the key.
std::optional<std::string> session_user(const ApiAuthSettings& settings, const Request& request);
// The id of a session the request carries, open or not.
std::optional<std::string_view> session_id_of(const Request& request);

// GET on a socket route ("/api/agents/<id>/ws", "/api/terminal/sessions/<id>/ws").
bool is_socket_route(std::string_view method, std::string_view path);
// The user of the socket ticket in the request's first `ticket=` query piece, which this
// spends: a browser cannot put a header on a socket, and a ticket of a few seconds that opens
// one socket once is worth nothing written into a log or a history.
std::optional<std::string> redeem_socket_ticket(const ApiAuthSettings& settings,
                                                const Request& request);
// What a socket route asks before it upgrades: credentials, or a ticket it spends.
bool opens_socket(const ApiAuthSettings& settings, const Request& request);

Response auth_middleware(const ApiAuthSettings& settings, Request& request, const Next& next);

}  // namespace velmiros::api
