// The Unicode text rules over ICU: case mapping, white space and word characters.
#include "velmiros/text/unicode_text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "velmiros/text/utf8.hpp"
#include "velmiros/text/word_parts.hpp"

namespace velmiros::text {
namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Decodes the code point at `i` and advances past it; -1 for a byte that starts no valid one
// (which is then skipped alone).
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()),
          c);
  i = static_cast<std::size_t>(index);
  return c;
}

bool is_space(UChar32 c) {
  // ASCII's White_Space characters are tab to carriage return and the space; the table is asked
  // only beyond them, so that the daemon's start, which trims ASCII texts, leaves ICU unopened.
  if (c >= 0 && c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c >= 0 && u_isUWhiteSpace(c);
}

bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  // ASCII's letters and digits are its only alphabetic and number characters.
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string map_case(std::string_view text, bool upper) {
  if (text.empty()) return {};
  // The root locale maps ASCII letters to ASCII letters and leaves every other ASCII byte, so an
  // ASCII text (model ids, names, keys: most of what is compared) needs no case map.
  if (is_ascii(text) || !is_valid_utf8(text)) return ascii_case(text, upper);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapDeleter> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return ascii_case(text, upper);
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const auto capacity = static_cast<int32_t>(out.size());
    const auto size = static_cast<int32_t>(text.size());
    const int32_t length =
        upper ? ucasemap_utf8ToUpper(map.get(), out.data(), capacity, text.data(), size, &status)
              : ucasemap_utf8ToLower(map.get(), out.data(), capacity, text.data(), size, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return ascii_case(text, upper);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  return map_case(text, false);
}
std::string unicode_upper(std::string_view text) {
  return map_case(text, true);
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t end = 0;
  next_code_point(text, end);
  return unicode_upper(text.substr(0, end)) + std::string(text.substr(end));
}

bool is_word_text(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (!is_word_char(c)) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  // Most texts begin and end with ASCII other than white space: nothing to take off.
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    if (first < 0x80 && last < 0x80 && !is_space(first) && !is_space(last)) return text;
  }
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = floor_char_boundary(text, end - 1);
    std::size_t probe = start;
    if (!is_space(next_code_point(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_non_alphabetic(std::string_view text) {
  auto alphabetic = [](UChar32 c) {
    if (c < 0) return false;
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return static_cast<bool>(u_isUAlphabetic(c));
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (alphabetic(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = floor_char_boundary(text, end - 1);
    std::size_t probe = start;
    const UChar32 c = next_code_point(text, probe);
    // A lead byte whose sequence the end cuts short decodes no further than that byte.
    if (probe != end) {
      end -= 1;
      continue;
    }
    if (alphabetic(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = is_space(next_code_point(text, i));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool is_word_character(char32_t c) {
  return c <= 0x10FFFF && is_word_char(static_cast<UChar32>(c));
}

std::string_view next_part_at_non_word(std::string_view text, std::size_t& at) {
  const std::size_t part_start = at;
  std::size_t i = at;
  while (i < text.size()) {
    const std::size_t end = i;
    const auto byte = static_cast<unsigned char>(text[i]);
    // An ASCII byte is its own code point.
    const UChar32 c = byte < 0x80 ? static_cast<UChar32>(byte) : next_code_point(text, i);
    if (byte < 0x80) ++i;
    if (!is_word_char(c)) {
      at = i;
      return text.substr(part_start, end - part_start);
    }
  }
  at = std::string_view::npos;
  return text.substr(part_start);
}

std::vector<std::string_view> split_at_non_word(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at != std::string_view::npos;) {
    parts.push_back(next_part_at_non_word(text, at));
  }
  return parts;
}

std::size_t utf8_length(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // An ASCII byte is a character of its own wherever it stands (the decoder never takes one
    // into another's sequence); the prompt's texts are mostly ASCII, taken eight bytes at once.
    std::uint64_t eight = 0;
    if (text.size() - i >= sizeof eight) {
      std::memcpy(&eight, text.data() + i, sizeof eight);
      if ((eight & kHighBits) == 0) {
        i += sizeof eight;
        count += sizeof eight;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      next_code_point(text, i);
    }
    ++count;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  // Every character takes at least one byte: a text of no more bytes than `count` is whole.
  // The prompt's parts are mostly shorter than their caps, and mostly ASCII, a byte a character.
  if (text.size() <= count) return text;
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      next_code_point(text, i);
    }
    --count;
  }
  return text.substr(0, i);
}

void remove_trailing_repeated(std::string& text, std::string_view suffix) {
  if (suffix.empty()) return;
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace velmiros::text
