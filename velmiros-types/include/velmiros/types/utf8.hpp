// UTF-8 decoding, encoding and validation of texts from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmiros::types {

// One character of a text: its code point and its length in bytes. A malformed sequence (a
// stray continuation byte, a truncated, over-long or surrogate sequence, a value past U+10FFFF)
// is one invalid byte.
struct Utf8Char {
  char32_t code_point = 0xFFFD;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Char decode_utf8(std::string_view text, std::size_t at);

// Length of the valid UTF-8 sequence that starts at `pos`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace velmiros::types
