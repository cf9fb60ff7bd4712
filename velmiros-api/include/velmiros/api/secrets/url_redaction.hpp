// Stored URLs as the API shows them: a token may ride in a URL's user-info
// (https://user:secret@host) or its query (?apikey=..., ?token=...), so both are redacted
// wherever a stored URL is shown.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::api {

inline constexpr std::string_view kUrlRedacted = "***";

// `text` with the user-info of a scheme://authority URL replaced by *** and every query
// value by *** (keys kept; a query part without '=' redacted whole). Text that is no such URL,
// or a URL without either, comes back unchanged.
std::string redact_url_credentials(std::string_view text);

}  // namespace velmiros::api
