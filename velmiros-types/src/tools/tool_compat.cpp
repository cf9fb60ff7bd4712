// Tool-name patterns.
#include "velmiros/types/tools/tool_compat.hpp"

#include <string>
#include <vector>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    Utf8Char c = text::decode_utf8(text, start);
    if (!is_unicode_white_space(c.code_point)) break;
    start += c.length;
  }
  // Find the end by walking forward, remembering where the last non-space character ends.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    Utf8Char c = text::decode_utf8(text, i);
    i += c.length;
    if (!is_unicode_white_space(c.code_point)) end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace

bool tool_matches_pattern(std::string_view pattern_text, std::string_view name_text) {
  const std::string pattern = text::to_ascii_lower(trim_white_space(pattern_text));
  const std::string name = text::to_ascii_lower(name_text);
  if (pattern == "*") return true;
  if (pattern.find('*') == std::string::npos) return pattern == name;

  std::vector<std::string_view> pieces;
  std::string_view rest = pattern;
  for (auto star = rest.find('*'); star != std::string_view::npos; star = rest.find('*')) {
    pieces.push_back(rest.substr(0, star));
    rest = rest.substr(star + 1);
  }
  pieces.push_back(rest);

  std::string_view subject = name;
  if (pieces.size() == 2) {
    return subject.size() >= pieces[0].size() + pieces[1].size() &&
           subject.starts_with(pieces[0]) && subject.ends_with(pieces[1]);
  }
  std::size_t position = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    if (i == 0) {
      if (!subject.starts_with(piece)) return false;
      position = piece.size();
    } else if (i + 1 == pieces.size()) {
      if (!subject.substr(position).ends_with(piece)) return false;
    } else {
      auto found = subject.find(piece, position);
      if (found == std::string_view::npos) return false;
      position = found + piece.size();
    }
  }
  return true;
}

}  // namespace velmiros::types
