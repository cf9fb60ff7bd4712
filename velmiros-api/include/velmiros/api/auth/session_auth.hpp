// Dashboard session tokens: stateless signed tokens carried in the `marlquin_session` cookie,
// and the key that signs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

inline constexpr std::string_view kSessionCookieName = "marlquin_session";

// Base64 of "<username>:<expiry seconds>:<64 hex digits of HMAC-SHA256>".
std::string create_session_token(std::string_view username, std::string_view key,
                                 std::uint64_t ttl_hours);
std::string create_session_token_at(std::string_view username, std::string_view key,
                                    std::uint64_t ttl_hours, std::int64_t now_unix_seconds);

// The user name of a well-formed, unexpired token signed with `key`.
std::optional<std::string> verify_session_token(std::string_view token, std::string_view key);
std::optional<std::string> verify_session_token_at(std::string_view token, std::string_view key,
                                                   std::int64_t now_unix_seconds);

// The raw value of the session cookie in the first Cookie field.
std::optional<std::string> session_cookie_from_headers(const Headers& headers);

// The secret kept at `<home>/dashboard_session.key` (created with owner-only permissions on
// first use), so that a session key made without an API key cannot be computed from the
// configuration file alone. Nothing when it can be neither read nor created.
std::optional<std::string> load_or_create_session_secret(const std::filesystem::path& home_dir);

// The key that signs dashboard sessions: the trimmed API key when there is one; else, with
// login enabled, a MAC of the password hash under the home directory's secret (so a new hash
// still ends every session); else empty.
std::string choose_session_key(std::string_view api_key, bool login_enabled,
                               std::string_view password_hash,
                               const std::optional<std::string>& home_secret);

}  // namespace velmiros::api
