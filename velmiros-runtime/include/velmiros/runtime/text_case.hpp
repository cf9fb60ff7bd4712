// Letter case and white space of texts that users and providers write: model names, provider
// ids, error messages. Model names are compared with full Unicode lower-casing, provider ids
// with ASCII lower-casing, and both are trimmed of Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::runtime {

// Full Unicode lower case (multi-character mappings and the final sigma included). Bytes that
// are not valid UTF-8 are lower-cased as ASCII and otherwise kept.
std::string unicode_lower(std::string_view text);

// a to z become A to Z; every other byte stays. (The lower-case direction is
// base::to_ascii_lower.)
std::string ascii_upper(std::string_view text);

// The text without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);

// Removes `suffix` from the end of `text` as often as it repeats there.
void remove_trailing_repeated(std::string& text, std::string_view suffix);

// The number of characters (code points) of a UTF-8 text.
std::size_t utf8_length(std::string_view text);
// The first `count` characters of a UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace velmiros::runtime
