// HTTP statuses as texts: the standard reason phrase, and the "404 Not Found" form error texts use.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::base {

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
std::string_view http_reason_phrase(long status);

// The status and its reason phrase: "404 Not Found", or "599 <unknown status code>".
std::string http_status_text(long status);

}  // namespace velmiros::base
