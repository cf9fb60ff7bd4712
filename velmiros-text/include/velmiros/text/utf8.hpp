// UTF-8 validity, decoding and encoding, for texts that come from outside as bytes (JSON text,
// environment values, file paths) and must be Unicode before they are used as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmiros::text {

// Length of the UTF-8 sequence that starts at `pos`, or 0 when no valid sequence starts there
// (a stray continuation byte, an overlong form, a surrogate, a value beyond U+10FFFF, or a
// sequence cut off by the end of the text).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// One character of a text: its code point and its length in bytes. Where no valid sequence
// starts, it is one invalid byte.
struct Utf8Char {
  char32_t code_point = 0xFFFD;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Char decode_utf8(std::string_view text, std::size_t at);

void append_utf8(std::string& out, char32_t code_point);

// The text with every invalid byte (as decode_utf8 counts them) replaced by U+FFFD, for bytes
// from outside that must become text.
std::string to_valid_utf8(std::string_view bytes);

// The largest character boundary of `text` at or below `index` (the text's length at most).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

}  // namespace velmiros::text
