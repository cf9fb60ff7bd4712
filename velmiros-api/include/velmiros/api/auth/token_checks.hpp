// The secret checks that some routes make themselves: the API key of WebSocket upgrades and the
// webhook token of the webhook routes.
#pragma once

#include <optional>
#include <string_view>

#include "velmiros/api/server/http_message.hpp"
#include "velmiros/base/env/env_map.hpp"

namespace velmiros::api {

inline constexpr std::size_t kMinimumHookTokenLength = 32;

// True when `expected_key` is empty, or the request carries it as "Bearer <key>" or in the
// first `token=` piece of the query (compared raw).
bool check_bearer_token(std::string_view expected_key, const Headers& headers,
                        std::string_view uri);

// True when the variable named `variable` holds a token of at least 32 bytes and the request
// carries exactly "Bearer <token>". The value is read from the guarded environment map at
// each call, so a reloaded secret takes effect on the next request.
bool check_hook_token(const Headers& headers, std::string_view variable,
                      const base::EnvMap& env = base::process_env());

}  // namespace velmiros::api
