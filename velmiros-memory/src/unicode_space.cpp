// Unicode white space at the ends of UTF-8 text.
#include "velmiros/memory/unicode_space.hpp"

#include <cstdint>

namespace velmiros::memory {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `pos` and its length; a malformed byte counts as itself.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  // Reads `text[pos]` unchecked, so `pos` must be below `text.size()`; both loops of the trim
  // ensure it.
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  // U+FFFD is not white space, so trimming stops at a cut-off or stray byte and keeps it.
  if (pos + length > text.size() || lead >= 0xF8 || (lead & 0xC0) == 0x80) return {0xFFFD, 1};
  // The mask keeps the lead's payload bits: for E3 80 80, 0x7F >> 3 is 0x0F, leaving 3, and two
  // six-bit shifts give U+3000.
  std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length};
}

}  // namespace

// The result views the caller's bytes, so it lives no longer than they do; text of nothing but
// white space gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [code, length] = decode_at(text, start);
    if (!is_white_space(code)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    auto [code, length] = decode_at(text, begin);
    // The character must end exactly at `end`: in 20 80 the walk back reaches the space, whose
    // length 1 falls short of 2, so the stray 80 is not cut off with it.
    if (begin + length != end || !is_white_space(code)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace velmiros::memory
