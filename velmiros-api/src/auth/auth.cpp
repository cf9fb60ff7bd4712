// The authentication layer and the path lists it admits without credentials.
#include "velmiros/api/auth/auth.hpp"

#include <array>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/api/auth/session_auth.hpp"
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

std::optional<std::string_view> query_token(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("token=")) return piece.substr(6);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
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

bool presents_credentials(const ApiAuthSettings& settings, const Request& request) {
  if (presents_api_key(request, text::trim_ascii_blanks(settings.api_key))) return true;
  if (!settings.login_enabled) return false;
  auto cookie = session_cookie_from_headers(request.headers);
  return cookie && verify_session_token(*cookie, settings.session_key).has_value();
}

Response auth_middleware(const ApiAuthSettings& settings, Request& request, const Next& next) {
  std::string_view path = request.path();
  std::string_view method = request.method;
  std::string_view key = text::trim_ascii_blanks(settings.api_key);
  // A public operation passes whoever asks, so it is told first (the health check is one); a
  // local-only operation that is public too passed either way.
  if (is_public_operation(method, path)) return next(request);
  if (request_is_loopback(request) && is_loopback_only_operation(method, path)) {
    // Any program of the machine may reach the local-only routes, but stopping the daemon
    // takes the key once one is set. An Origin header proves nothing here: any local program
    // can send the daemon's own origin, and the dashboard sends the key (or its session).
    if (path != "/api/shutdown" || key.empty()) return next(request);
  }
  if (key.empty() && !settings.login_enabled) return next(request);

  auto from_header = compare_token(header_token(request), key);
  auto from_query = compare_token(query_token(request.query()), key);
  if (from_header == TokenOutcome::match || from_query == TokenOutcome::match) {
    return next(request);
  }
  if (settings.login_enabled) {
    auto cookie = session_cookie_from_headers(request.headers);
    if (cookie && verify_session_token(*cookie, settings.session_key)) return next(request);
  }

  bool no_token = from_header == TokenOutcome::absent && from_query == TokenOutcome::absent;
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
