// The authentication layer: loopback-only operations, public paths, the API key (bearer,
// `x-api-key`, `token=` query) and the dashboard session cookie; everything else gets 401.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/middleware/layer.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

struct ApiAuthSettings {
  std::string api_key;      // trimmed; empty: no key configured
  std::string session_key;  // signs the dashboard session tokens
  bool login_enabled = false;
};

inline constexpr std::string_view kMissingBearerError =
    "Missing Authorization: Bearer <api_key> header";
inline constexpr std::string_view kInvalidApiKeyError = "Invalid API key";

bool request_is_loopback(const Request& request);

// Operations admitted without credentials from the local machine only.
bool is_loopback_only_operation(std::string_view method, std::string_view path);
// Operations admitted without credentials from any peer.
bool is_public_operation(std::string_view method, std::string_view path);

// The token of an `Authorization: Bearer ...` value (visible bytes, exact "Bearer " prefix).
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);
// The raw rest of the first `token=` piece of the query.
std::optional<std::string_view> query_token(std::optional<std::string_view> query);

// True when the request presents the configured key (bearer, `x-api-key` or `token=`); never
// when no key is configured.
bool presents_api_key(const Request& request, std::string_view api_key);

// True when the request presents credentials that open the protected routes: the configured
// key, or a valid dashboard session while login is on. Never without a key or login.
bool presents_credentials(const ApiAuthSettings& settings, const Request& request);

Response auth_middleware(const ApiAuthSettings& settings, Request& request, const Next& next);

}  // namespace velmiros::api
