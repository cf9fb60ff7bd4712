// The request-id and request-log layer, the security-header layer and the tracing layer.
#pragma once

#include <string_view>

#include "velmiros/api/layer.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

inline constexpr std::string_view kDefaultContentSecurityPolicy =
    "default-src 'none'; frame-ancestors 'none'";

// Gives the request a fresh id, logs one line per request and echoes the id as `x-request-id`.
Response request_log_middleware(Request& request, const Next& next);

// Sets the fixed security headers on every reply; a reply's own content security policy stays.
Response security_headers_middleware(Request& request, const Next& next);

// Debug events for request start and reply, error events for server errors.
Response tracing_middleware(Request& request, const Next& next);

}  // namespace velmiros::api
