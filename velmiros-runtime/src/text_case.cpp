// Case and white space of provider and model texts, on the shared Unicode text helpers.
#include "velmiros/runtime/text_case.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "vesk/compression/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Decodes the code point at `i` and advances past it; -1 for a byte that starts no valid one.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()),
          c);
  i = static_cast<std::size_t>(index);
  return c;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  return vesk::compression::unicode_lower(text);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  return vesk::compression::trim_white_space(text);
}

void remove_trailing_repeated(std::string& text, std::string_view suffix) {
  if (suffix.empty()) return;
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    next_code_point(text, i);
    ++count;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    next_code_point(text, i);
    --count;
  }
  return text.substr(0, i);
}

}  // namespace velmiros::runtime
