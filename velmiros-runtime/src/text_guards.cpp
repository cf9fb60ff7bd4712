#include "velmiros/runtime/text_guards.hpp"

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// True when the line (without its line feed) is a markdown heading; `hash` is where its first
// "#" stands.
bool is_heading_line(std::string_view line, std::size_t& hash) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '#') return false;
  hash = i;
  std::size_t level = 0;
  while (i < line.size() && line[i] == '#') {
    ++i;
    ++level;
  }
  if (level > 6) return false;
  return i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\r';
}

}  // namespace

std::string cap_chars(std::string_view text, std::size_t max_chars) {
  const std::string_view prefix = text::utf8_prefix(text, max_chars);
  if (prefix.size() == text.size()) return std::string(text);
  return std::string(prefix) + "...";
}

std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');  // a C1 control character such as NEL
      ++i;
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string escape_headings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    // A line ends at a line feed, a carriage return, or the pair of both: a reader that takes
    // a lone carriage return as a line break must not find an unescaped heading after it.
    // (A plain scan: `find_first_of` with a set looks each byte up in the set by a call.)
    auto brk = std::string_view::npos;
    for (std::size_t i = start; i < text.size(); ++i) {
      if (text[i] == '\n' || text[i] == '\r') {
        brk = i;
        break;
      }
    }
    const auto end = brk == std::string_view::npos ? text.size() : brk;
    const std::string_view line = text.substr(start, end - start);
    std::size_t hash = 0;
    if (is_heading_line(line, hash)) {
      out.append(line.substr(0, hash));
      out.push_back('\\');
      out.append(line.substr(hash));
    } else {
      out.append(line);
    }
    if (brk == std::string_view::npos) break;
    const std::size_t width = text.substr(brk, 2) == "\r\n" ? 2 : 1;
    out.append(text.substr(brk, width));
    start = brk + width;
  }
  return out;
}

std::string escape_headings_capped(std::string_view text, std::size_t max_chars) {
  // Reading the first max_chars characters of the escaped text looks at no byte past its first
  // 4 * max_chars (a character, or a byte that starts none, takes at most four). Escaping keeps
  // every byte and only adds, so those bytes come from lines that begin within the text's first
  // 4 * max_chars bytes, and whether a line is a heading shows within its first eleven (three
  // blanks, seven "#", one more). So the text's first 4 * max_chars + 20 bytes escape to the
  // same leading bytes as the whole text, and are cut as it is.
  text = text.substr(0, escape_headings_capped_reach(max_chars));
  return cap_chars(escape_headings(text), max_chars);
}

std::size_t escape_headings_capped_reach(std::size_t max_chars) {
  constexpr std::size_t kLookAhead = 4 + 16;
  constexpr std::size_t kWhole = std::string_view::npos;
  return max_chars < (kWhole - kLookAhead) / 4 ? 4 * max_chars + kLookAhead : kWhole;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::size_t char_prefix_bytes(std::string_view text, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == max_chars) return i;
  }
  return text.size();
}

}  // namespace velmiros::runtime
