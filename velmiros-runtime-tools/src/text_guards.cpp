// Bounded copies of long inputs, and the guards that keep outside text from posing as prompt
// structure.
#include "velmiros/runtime/text_guards.hpp"

#include <cstring>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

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

namespace {

// escape_headings(text) written at the end of `out`.
void append_escaped_headings(std::string& out, std::string_view text) {
  // A line ends at a line feed, a carriage return, or the pair of both: a reader that takes a
  // lone carriage return as a line break must not find an unescaped heading after it. Only the
  // starts of lines are looked at; the bytes between the escapes are copied in runs.
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t copied = 0;
  // Where the next carriage return stands at or after the last line start (size: none).
  std::size_t next_cr = 0;
  auto find_cr = [&](std::size_t from) {
    const void* found = from < size ? std::memchr(data + from, '\r', size - from) : nullptr;
    return found == nullptr ? size
                            : static_cast<std::size_t>(static_cast<const char*>(found) - data);
  };
  next_cr = find_cr(0);
  std::size_t start = 0;
  while (true) {
    // Whether the line that begins at `start` is a heading, from its first bytes.
    std::size_t i = start;
    while (i < size && i - start < 3 && data[i] == ' ') ++i;
    if (i < size && data[i] == '#') {
      const std::size_t hash = i;
      while (i < size && data[i] == '#' && i - hash < 7) ++i;
      const bool heading = i - hash <= 6 && (i == size || data[i] == ' ' || data[i] == '\t' ||
                                             data[i] == '\r' || data[i] == '\n');
      if (heading) {
        out.append(data + copied, hash - copied);
        out.push_back('\\');
        copied = hash;
      }
    }
    // The next line start: after the next line feed or carriage return (both of a pair).
    if (next_cr < start) next_cr = find_cr(start);
    const void* feed = start < size ? std::memchr(data + start, '\n', size - start) : nullptr;
    std::size_t brk =
        feed == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(feed) - data);
    if (next_cr < brk) brk = next_cr;
    if (brk >= size) break;
    start = brk + (data[brk] == '\r' && brk + 1 < size && data[brk + 1] == '\n' ? 2 : 1);
  }
  out.append(data + copied, size - copied);
}

}  // namespace

std::string escape_headings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped_headings(out, text);
  return out;
}

std::string escape_headings_capped(std::string_view text, std::size_t max_chars) {
  std::string out;
  append_escape_headings_capped(out, text, max_chars);
  return out;
}

void append_escape_headings_capped(std::string& out, std::string_view text, std::size_t max_chars) {
  // Reading the first max_chars characters of the escaped text looks at no byte past its first
  // 4 * max_chars (a character, or a byte that starts none, takes at most four). Escaping keeps
  // every byte and only adds, so those bytes come from lines that begin within the text's first
  // 4 * max_chars bytes, and whether a line is a heading shows within its first eleven (three
  // blanks, seven "#", one more). So the text's first 4 * max_chars + 20 bytes escape to the
  // same leading bytes as the whole text, and are cut as it is.
  text = text.substr(0, escape_headings_capped_reach(max_chars));
  // Cut in place as cap_chars cuts: the escaped text's room (its own size and then some) holds
  // the marker, so a text of its own is the one allocation.
  const std::size_t start = out.size();
  out.reserve(start + text.size() + 16);
  append_escaped_headings(out, text);
  const std::size_t kept = text::utf8_prefix(std::string_view(out).substr(start), max_chars).size();
  if (start + kept != out.size()) {
    out.resize(start + kept);
    out += "...";
  }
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
