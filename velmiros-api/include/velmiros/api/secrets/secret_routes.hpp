// Setting, removing and testing one managed secret, and the line editors of `secrets.env`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/secrets/secret_center.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api::secrets {

inline constexpr std::string_view kNewlineInValue =
    "secret value contains newline characters — paste the token without surrounding text or "
    "line breaks";

// Replaces every `key=` line of the file (or appends one) with `key=value`, the value trimmed;
// a value with a line break is refused before anything is written. The file is replaced whole
// and left readable by its owner only.
std::expected<void, ApiOpError> write_secret_env(const std::filesystem::path& file,
                                                 std::string_view key, std::string_view value);
// Drops every `key=` line; a missing file stays missing.
std::expected<void, ApiOpError> remove_secret_env(const std::filesystem::path& file,
                                                  std::string_view key);

// "GitHub returned <code> <reason>: <first 200 characters of the body>".
std::string github_failure_detail(long status, std::string_view body);

Response post_api_secrets(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_secrets_key(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_secrets_key_test(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api::secrets
