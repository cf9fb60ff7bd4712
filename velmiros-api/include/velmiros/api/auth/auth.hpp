// The authentication layer: public paths, the API key (bearer, `x-api-key`, `token=` query),
// the local operator token (bearer or `x-api-key`) and the dashboard session cookie (signed in
// by login or traded for the operator token); everything else gets 401. Being local counts for
// nothing: every program of the machine, the daemon's own tool children among them, is local.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/layer.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

struct ApiAuthSettings {
  std::string api_key;      // trimmed; empty: no key configured
  std::string session_key;  // signs the dashboard session tokens
  bool login_enabled = false;
  // The local operator token (operator_token.hpp); never empty once the router is built.
  std::string operator_token;
  // Signs the session cookies traded for the operator token (operator_session_key).
  std::string operator_session_key;
  std::uint64_t session_ttl_hours = 168;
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

// True when the request presents credentials that open the protected routes: the configured
// key, the operator token, a session cookie traded for either, or a valid dashboard session
// while login is on.
bool presents_credentials(const ApiAuthSettings& settings, const Request& request);

// The user name of the request's valid session cookie: the login's user, or
// kOperatorSessionUser for a cookie traded for the operator token.
std::optional<std::string> session_user(const ApiAuthSettings& settings, const Request& request);

// GET "/?token=...": the sign-in address. The token (the operator token or the API key) is
// traded for an HttpOnly, SameSite=Strict session cookie and the browser is sent on to the same
// address without it, so that the token leaves the address bar and the history. A wrong token
// gets the same redirect without a cookie. Nothing for any other request.
std::optional<Response> sign_in_redirect(const ApiAuthSettings& settings, const Request& request);

Response auth_middleware(const ApiAuthSettings& settings, Request& request, const Next& next);

}  // namespace velmiros::api
