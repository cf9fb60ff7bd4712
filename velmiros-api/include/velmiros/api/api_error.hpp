// The one error shape of the API, `ApiErrorBody`, and the helpers that route handlers share.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

struct ApiErrorBody {
  std::string error;
  std::string detail;
  std::string path;
  std::string request_id;
  std::optional<std::string> hint;
};

// Compact JSON with the members in byte order of their keys.
std::string to_json_text(const ApiErrorBody& body);

// A JSON error reply of the given status.
Response api_error(unsigned status, std::string request_id, std::string path, std::string error,
                   std::string detail, std::optional<std::string> hint = std::nullopt);

// The same reply for a handler's request: its id, or "unknown" when it carries none.
Response api_error(unsigned status, const Request& request, std::string path, std::string error,
                   std::string detail, std::optional<std::string> hint = std::nullopt);

// The request's id, or a fresh one for a request that never met the request-id layer.
std::string request_id_or_new(const Request& request);

// The body as any JSON value, the way the framework's JSON extractor reads it before a handler
// runs: no JSON content type is refused with 415, text that is no JSON with 400.
std::expected<nlohmann::json, Response> json_body_value(const Request& request);

inline constexpr std::size_t kJsonNestingLimit = 48;

// The deepest nesting of arrays and objects in the text, not counting brackets inside strings.
std::size_t json_max_nesting_depth(std::string_view text);

}  // namespace velmiros::api
