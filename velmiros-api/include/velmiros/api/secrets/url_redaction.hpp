// Stored URLs as the API shows them: a token may ride in a URL's user-info
// (https://user:secret@host) or its query (?apikey=..., ?token=...), so both are redacted
// wherever a stored URL is shown; a URL that is a credential as a whole shows its host only.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::api {

inline constexpr std::string_view kUrlRedacted = "***";

// `text` with the user-info of a scheme://authority URL replaced by *** and every query
// value by *** (keys kept; a query part without '=' redacted whole). Text that is no such URL,
// or a URL without either, comes back unchanged.
std::string redact_url_credentials(std::string_view text);

// "scheme://host[:port]" of a URL whose whole text is the credential (a webhook's callback
// address, whose path is its secret): user-info, path, query and fragment are left out. Text
// that is no scheme://authority URL comes back as *** (empty text stays empty).
std::string url_scheme_and_host(std::string_view text);

// A stored channel setting as the API and the support bundle show it: `callback_url` by its
// scheme and host, any other URL with its credentials redacted.
std::string shown_channel_setting(std::string_view key, std::string_view value);

}  // namespace velmiros::api
