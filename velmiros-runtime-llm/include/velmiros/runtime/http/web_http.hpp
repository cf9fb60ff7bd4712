// Small pieces shared by the web engines, the tools and the model drivers: form encoding of
// query strings, the status line form of a status code, and response bodies read as text by
// their declared charset.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmiros::runtime::web {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX" (upper-case hexadecimal).
std::string form_urlencode(std::string_view value);
// "k1=v1&k2=v2", each part form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// "404 Not Found"; "299 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

// The body as UTF-8, decoded from the charset the content type names (UTF-8 when it names none
// or one that is not known); malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace velmiros::runtime::web
