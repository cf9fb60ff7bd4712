// UTF-8 validity, for texts that come from outside as bytes (JSON text, environment values,
// file paths) and must be Unicode before they are used as text.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmiros::types {

// Length of the UTF-8 sequence that starts at `pos`, or 0 when no valid sequence starts there
// (a stray continuation byte, an overlong form, a surrogate, a value beyond U+10FFFF, or a
// sequence cut off by the end of the text).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

}  // namespace velmiros::types
