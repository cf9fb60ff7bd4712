// Dashboard login, logout and session check, with Argon2 password verification; the session
// opened with the operator token or the API key; the sockets' tickets.
#include "velmiros/api/auth/auth_routes.hpp"

#include <argon2.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/api/auth/session_auth.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {

namespace {

constexpr std::string_view kLoginPath = "/api/auth/login";

// Longer lifetimes are cut to this, so that a session's end stays on the clock's range.
constexpr std::uint64_t kLongestSessionHours = 24 * 366 * 10;

std::chrono::seconds session_lifetime(const ApiAuthSettings& settings) {
  return std::chrono::hours(std::min(settings.session_ttl_hours, kLongestSessionHours));
}

// The length of the unpadded Base64 text as bytes, or nothing for an impossible length.
std::optional<std::size_t> b64_decoded_length(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

}  // namespace

bool verify_argon2_password(std::string_view phc_hash, std::string_view password) {
  argon2_type type;
  std::string_view rest;
  if (phc_hash.starts_with("$argon2id$")) {
    type = Argon2_id;
    rest = phc_hash.substr(10);
  } else if (phc_hash.starts_with("$argon2i$")) {
    type = Argon2_i;
    rest = phc_hash.substr(9);
  } else if (phc_hash.starts_with("$argon2d$")) {
    type = Argon2_d;
    rest = phc_hash.substr(9);
  } else {
    return false;
  }
  std::string encoded(phc_hash);
  // A string without "v=" means version 19 here; the library would read it as 16.
  if (!rest.starts_with("v=")) {
    auto at = phc_hash.size() - rest.size();
    encoded.insert(at, "v=19$");
    rest = std::string_view(encoded).substr(at);
  }
  // The stored output must be 10 to 64 bytes and a salt must be present.
  auto last = encoded.rfind('$');
  auto before = encoded.rfind('$', last == 0 ? 0 : last - 1);
  if (last == std::string::npos || before == std::string::npos) return false;
  auto hash_length = b64_decoded_length(std::string_view(encoded).substr(last + 1));
  auto salt_length =
      b64_decoded_length(std::string_view(encoded).substr(before + 1, last - before - 1));
  if (!hash_length || *hash_length < 10 || *hash_length > 64) return false;
  if (!salt_length || *salt_length == 0) return false;
  if (std::count(encoded.begin(), encoded.end(), '$') != 5) return false;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

Response post_api_auth_login(const std::shared_ptr<AppState>& state, Request& request) {
  // The framework's JSON extraction: a body that is not JSON never reaches the handler.
  auto extracted = json_body_value(request);
  if (!extracted) return std::move(extracted.error());
  std::string request_id = request.request_id.value_or("unknown");
  const auto& config = *state->kernel->config;
  const auto& auth = config.auth;
  if (!auth.enabled) {
    return api_error(404, request_id, std::string(kLoginPath), "Auth not enabled",
                     "Dashboard username/password auth is disabled in config.");
  }
  nlohmann::json body = std::move(*extracted);
  auto member = [&](const char* name) {
    if (body.is_object() && body.contains(name) && body[name].is_string()) {
      return body[name].get<std::string>();
    }
    return std::string();
  };
  std::string username = member("username");
  std::string password = member("password");

  bool ok = constant_time_equals(username, auth.username) &&
            verify_argon2_password(auth.password_hash, password);
  auto audit = [&](std::string_view detail) {
    if (!state->kernel->audit) return;
    try {
      state->kernel->audit->insert_audit_entry("system", types::AuditAction::AuthAttempt, detail,
                                               "username: " + username);
    } catch (const std::exception&) {
      // The login result stands whether or not the trail could store the attempt.
    }
  };
  if (!ok) {
    audit("dashboard login failed");
    return api_error(401, request_id, std::string(kLoginPath), "Invalid credentials",
                     "Username or password did not match.");
  }
  if (!state->auth || !state->auth->sessions) {
    return api_error(503, request_id, std::string(kLoginPath), "Sessions unavailable",
                     "This server keeps no dashboard sessions.");
  }
  std::string token = state->auth->sessions->open(auth.username, session_lifetime(*state->auth));
  audit("dashboard login success");
  nlohmann::json reply = {{"status", "ok"}, {"token", token}, {"username", auth.username}};
  return Response::json(200, reply.dump());
}

Response post_api_auth_logout(const std::shared_ptr<AppState>& state, Request& request) {
  // The session ends here, not only in the browser: a copy of its id opens nothing after this.
  if (state->auth && state->auth->sessions) {
    if (auto id = session_id_of(request)) state->auth->sessions->close(*id);
  }
  Response response = Response::json(200, R"({"status":"ok"})");
  // Clears the cookie that earlier builds signed the browser in with.
  response.headers.add("set-cookie", std::string(kSessionCookieName) +
                                         "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  return response;
}

Response get_api_auth_check(const std::shared_ptr<AppState>& state, Request& request) {
  const auto& auth = state->kernel->config->auth;
  if (!auth.enabled) return Response::json(200, R"({"authenticated":true,"mode":"none"})");
  // A session opened with the operator token is a session as well as one of the login.
  std::optional<std::string> user;
  if (state->auth) user = session_user(*state->auth, request);
  if (user) {
    nlohmann::json reply = {{"authenticated", true}, {"mode", "session"}, {"username", *user}};
    return Response::json(200, reply.dump());
  }
  return Response::json(200, R"({"authenticated":false,"mode":"session"})");
}

Response post_api_auth_session(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/auth/session";
  // A session does not open another: logout would then leave its successor open.
  if (!state->auth || !state->auth->sessions || !presents_token_or_key(*state->auth, request)) {
    return api_error(403, request, std::string(kPath), "Session not opened",
                     "A session is opened with the operator token or the API key.");
  }
  std::string token = state->auth->sessions->open(std::string(kOperatorSessionUser),
                                                  session_lifetime(*state->auth));
  nlohmann::json reply = {
      {"status", "ok"}, {"token", token}, {"username", std::string(kOperatorSessionUser)}};
  return Response::json(200, reply.dump());
}

Response post_api_auth_ticket(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/auth/ticket";
  std::optional<std::string> user;
  if (state->auth && state->auth->sessions) {
    user = session_user(*state->auth, request);
    if (!user && presents_token_or_key(*state->auth, request)) {
      user = std::string(kOperatorSessionUser);
    }
  }
  if (!user) {
    return api_error(403, request, std::string(kPath), "Ticket not issued",
                     "A socket ticket is issued to a caller with credentials.");
  }
  nlohmann::json reply = {{"expires_in_seconds", kSocketTicketLifetime.count()},
                          {"ticket", state->auth->sessions->issue_ticket(std::move(*user))}};
  return Response::json(200, reply.dump());
}

}  // namespace velmiros::api
