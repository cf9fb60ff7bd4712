// The authentication layer, the public paths it admits without credentials, the dashboard
// sessions' ids and the socket tickets.
#include "velmiros/api/auth/auth.hpp"

#include <array>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::api {

namespace {

bool one_of(std::string_view path, std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (path == t) return true;
  }
  return false;
}

bool begins_with_one_of(std::string_view path, std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (path.starts_with(t)) return true;
  }
  return false;
}

// "/api/schedules/<id>" followed by `suffix`; the id holds no "/".
std::optional<std::string_view> schedule_id(std::string_view path, std::string_view suffix) {
  constexpr std::string_view kPrefix = "/api/schedules/";
  if (!path.starts_with(kPrefix) || !path.ends_with(suffix)) return std::nullopt;
  if (path.size() < kPrefix.size() + suffix.size()) return std::nullopt;
  auto id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - suffix.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return id;
}

enum class TokenOutcome { absent, mismatch, match };

TokenOutcome compare_token(std::optional<std::string_view> token, std::string_view key) {
  if (!token) return TokenOutcome::absent;
  if (key.empty()) return TokenOutcome::mismatch;
  return constant_time_equals(*token, key) ? TokenOutcome::match : TokenOutcome::mismatch;
}

}  // namespace

bool request_is_loopback(const Request& request) {
  return request.peer && request.peer->is_loopback();
}

bool is_loopback_only_operation(std::string_view method, std::string_view path) {
  if (path == "/api/shutdown") return true;
  // The device login stores a token: a program of the machine may run it, anyone else needs the
  // key.
  if (path.starts_with("/api/providers/github-copilot/oauth/")) return true;
  if (method == "POST" && one_of(path, {"/api/support/diagnostics", "/api/schedules",
                                        "/api/dashboard/sideload-reload-ack"}))
    return true;
  if (method == "GET" &&
      one_of(path, {"/api/support/diagnostics/download", "/api/velmiros-home/download",
                    "/api/logs/stream", "/api/logs/daemon/stream", "/api/events/stream"}))
    return true;
  if (method == "POST") {
    auto id = schedule_id(path, "/run");
    if (id && !id->empty()) return true;
  }
  if ((method == "PUT" || method == "DELETE") && schedule_id(path, "")) return true;
  return false;
}

bool is_public_operation(std::string_view method, std::string_view path) {
  if (one_of(path, {"/", "/logo.png", "/favicon.ico", "/assets/velmiros-logo.png", "/api/health",
                    "/api/health/detail", "/api/status", "/api/version",
                    "/api/version/github-latest", "/api/vesk/runtime-version",
                    "/api/product-notifications", "/api/auth/login", "/api/auth/logout"}))
    return true;
  if (method != "GET") return false;
  // A hand's chosen settings (API keys among them), its instance metrics and its browser view
  // need credentials, although the rest of the hand catalogue is public.
  if (path.starts_with("/api/hands/") &&
      (path.ends_with("/settings") || path.ends_with("/browser") || path.ends_with("/stats")))
    return false;
  // The browser fetches the page's manifest and worker script by itself, with no header of the
  // page's; both are fixed files that hold nothing private.
  if (path == "/manifest.json" || path == "/sw.js") return true;
  if (one_of(path, {"/.well-known/agent.json",
                    "/api/a2a/agents",
                    "/api/agents",
                    "/api/approvals",
                    "/api/auth/check",
                    "/api/budget",
                    "/api/budget/agents",
                    "/api/channels",
                    "/api/config",
                    "/api/config/schema",
                    "/api/dashboard/sideload-status",
                    "/api/hands",
                    "/api/integrations",
                    "/api/integrations/available",
                    "/api/integrations/health",
                    "/api/models",
                    "/api/models/aliases",
                    "/api/network/status",
                    "/api/profiles",
                    "/api/providers",
                    "/api/schedules",
                    "/api/secrets/catalog",
                    "/api/secrets/dependencies",
                    "/api/sessions",
                    "/api/skills",
                    "/api/system/daemon-resources",
                    "/api/system/editor-bridge-setup",
                    "/api/system/mcp-host-readiness",
                    "/api/system/network-hints",
                    "/api/workflows"}))
    return true;
  return begins_with_one_of(path, {"/a2a/", "/api/approvals/", "/api/budget/agents/", "/api/cron/",
                                   "/api/hands/", "/api/uploads/", "/api/vesk/library"});
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || !is_visible_header_value(*authorization)) return std::nullopt;
  if (authorization->size() <= 6 || !authorization->starts_with("Bearer ")) return std::nullopt;
  return authorization->substr(7);
}

namespace {

// The raw rest of the first query piece that begins with `name`.
std::optional<std::string_view> query_piece(std::optional<std::string_view> query,
                                            std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with(name)) return piece.substr(name.size());
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<std::string_view> query_token(std::optional<std::string_view> query) {
  return query_piece(query, "token=");
}

namespace {

std::optional<std::string_view> header_token(const Request& request) {
  if (auto bearer = bearer_token(request.headers.first("authorization"))) return bearer;
  auto api_key = request.headers.first("x-api-key");
  if (api_key && is_visible_header_value(*api_key)) return api_key;
  return std::nullopt;
}

}  // namespace

bool presents_api_key(const Request& request, std::string_view api_key) {
  return compare_token(header_token(request), api_key) == TokenOutcome::match ||
         compare_token(query_token(request.query()), api_key) == TokenOutcome::match;
}

namespace {

// The operator token rides in a header only: a query is written into histories and logs.
bool presents_operator_token(const ApiAuthSettings& settings, const Request& request) {
  return compare_token(header_token(request), settings.operator_token) == TokenOutcome::match;
}

// "<prefix><one non-empty segment>/ws".
bool is_socket_path(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix) || !path.ends_with("/ws")) return false;
  if (path.size() <= prefix.size() + 3) return false;
  auto id = path.substr(prefix.size(), path.size() - prefix.size() - 3);
  return id.find('/') == std::string_view::npos;
}

}  // namespace

bool checks_its_own_caller(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  if (path == "/hooks/wake" || path == "/hooks/agent") return true;
  if (path != "/a2a/tasks/send") return false;
  auto open = base::process_env().get(std::string(kA2aOpenTaskSendSwitch));
  return open && base::is_switch_on(*open);
}

std::optional<std::string_view> session_id_of(const Request& request) {
  return header_token(request);
}

std::optional<std::string> session_user(const ApiAuthSettings& settings, const Request& request) {
  auto id = session_id_of(request);
  if (!id || !settings.sessions) return std::nullopt;
  return settings.sessions->user_of(*id);
}

bool presents_token_or_key(const ApiAuthSettings& settings, const Request& request) {
  return presents_api_key(request, text::trim_ascii_blanks(settings.api_key)) ||
         presents_operator_token(settings, request);
}

bool presents_credentials(const ApiAuthSettings& settings, const Request& request) {
  return presents_token_or_key(settings, request) || session_user(settings, request).has_value();
}

bool is_socket_route(std::string_view method, std::string_view path) {
  return method == "GET" &&
         (is_socket_path(path, "/api/agents/") || is_socket_path(path, "/api/terminal/sessions/"));
}

std::optional<std::string> redeem_socket_ticket(const ApiAuthSettings& settings,
                                                const Request& request) {
  auto ticket = query_piece(request.query(), "ticket=");
  if (!ticket || ticket->empty() || !settings.sessions) return std::nullopt;
  return settings.sessions->redeem_ticket(*ticket);
}

bool opens_socket(const ApiAuthSettings& settings, const Request& request) {
  return presents_credentials(settings, request) ||
         (is_socket_route(request.method, request.path()) &&
          redeem_socket_ticket(settings, request).has_value());
}

Response auth_middleware(const ApiAuthSettings& settings, Request& request, const Next& next) {
  std::string_view path = request.path();
  std::string_view method = request.method;
  // A public operation passes whoever asks, so it is told first (the health check is one).
  if (is_public_operation(method, path)) return next(request);
  // Nothing else is open: neither a request from this machine (a tool child of any agent is
  // one) nor a daemon without an API key, which still has its operator token.
  if (presents_credentials(settings, request)) return next(request);
  std::string_view key = text::trim_ascii_blanks(settings.api_key);
  // Outside services hold a secret of their own for these routes, which check it themselves;
  // with an API key set they also need the key, as every caller does.
  if (key.empty() && checks_its_own_caller(method, path)) return next(request);
  // A socket's ticket is spent by the socket route itself, once, when it upgrades.
  if (request.websocket_upgrade && is_socket_route(method, path) &&
      query_piece(request.query(), "ticket=")) {
    return next(request);
  }

  bool no_token = compare_token(header_token(request), key) == TokenOutcome::absent &&
                  compare_token(query_token(request.query()), key) == TokenOutcome::absent;
  ApiErrorBody body{
      .error = std::string(no_token ? kMissingBearerError : kInvalidApiKeyError),
      .detail = no_token ? "No Bearer token was provided for a protected endpoint."
                         : "Authentication failed for this request (API key mismatch).",
      .path = printable_path(path),
      .request_id = request_id_or_new(request),
      .hint =
          "Open Settings \u2192 Security and set your API key, or sign in with dashboard "
          "login."};
  Response response;
  response.status = 401;
  response.headers.set("www-authenticate", "Bearer");
  response.headers.set("x-request-id", body.request_id);
  response.body = to_json_text(body);
  return response;
}

}  // namespace velmiros::api
