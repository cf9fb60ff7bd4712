// UTF-8 validity, decoding and encoding.
#include "velmiros/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velmiros::text {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char b0 = byte(0);
  std::size_t n = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
  // Checked before any further byte is read, so the continuation bytes below lie within the text.
  if (n == 0 || pos + n > text.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, which one byte already holds.
  if (n == 2 && b0 < 0xC2) return 0;
  if (n == 3) {
    std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    // Values below 0x800 fit in two bytes, so three would be overlong; ED A0 80 gives 0xD800, a
    // surrogate.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  }
  if (n == 4) {
    std::uint32_t cp = ((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
                       (byte(3) & 0x3Fu);
    // F4 90 80 80 gives 0x110000, one past the last code point, and is refused; values below
    // 0x10000 are overlong here.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, the bulk of most texts, are passed eight bytes at a time.
    while (text.size() - pos >= 8) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, since `pos` may fall at any alignment.
      std::memcpy(&word, text.data() + pos, 8);
      // The mask holds the top bit of each byte, so one byte beyond ASCII sends the whole word to
      // the single steps below.
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    // The eight-byte steps can end exactly at the end of the text, where text[pos] must not be
    // read.
    if (pos >= text.size()) break;
    // Short texts (object keys, most values) and the last few bytes: ASCII needs no decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t n = utf8_sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  std::size_t n = utf8_sequence_length(text, at);
  // The defaults describe one invalid byte of length 1, so a caller stepping by `length` still
  // advances.
  if (n == 0) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The mask is picked by sequence length and strips the lead byte's marker bits: E2 82 AC starts
  // as 0x2, then becomes 0x82 and 0x20AC.
  char32_t c = byte(0) & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (byte(i) & 0x3F);
  return {c, n, true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Char c = decode_utf8(bytes, i);
    if (c.valid) {
      out.append(bytes.substr(i, c.length));
    } else {
      // One replacement for each invalid byte: a cut E6 97 becomes two U+FFFD.
      append_utf8(out, 0xFFFD);
    }
    i += c.length;
  }
  return out;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  // Also keeps text[index] below in range.
  if (index >= text.size()) return text.size();
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

}  // namespace velmiros::text
