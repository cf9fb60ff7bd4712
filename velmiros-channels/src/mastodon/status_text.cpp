// Mastodon status HTML as the plain text an agent reads, and the decoding of HTML character
// references.
#include <algorithm>
#include <cstring>

#include "velmiros/channels/mastodon/mastodon_adapter.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

struct NamedReference {
  const char* name;
  const char* text;
};

constexpr NamedReference kNamedReferences[] = {
#include "mastodon/html_entities.inc"
};

// The longest name in the table, "CounterClockwiseContourIntegral;".
constexpr std::size_t kLongestName = 32;
constexpr char32_t kReplacement = 0xFFFD;

const NamedReference* find_reference(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                             [](const NamedReference& entry, std::string_view wanted) {
                               return std::string_view(entry.name) < wanted;
                             });
  if (it == std::end(kNamedReferences) || std::string_view(it->name) != name) return nullptr;
  return it;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A numeric reference at `text` (after "&#"): its code point and length, the ";" included.
std::optional<std::pair<char32_t, std::size_t>> numeric_reference(std::string_view text) {
  bool hex = !text.empty() && (text[0] == 'x' || text[0] == 'X');
  std::size_t at = hex ? 1 : 0;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size(); ++at, ++digits) {
    char c = text[at];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    // Past the last code point the value only has to stay out of range.
    value =
        std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<unsigned>(digit), 0x110000);
  }
  if (digits == 0) return std::nullopt;
  if (at < text.size() && text[at] == ';') ++at;
  char32_t code = static_cast<char32_t>(value);
  if (code == 0 || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF)) code = kReplacement;
  return std::pair{code, at};
}

}  // namespace

std::string decode_html_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    std::string_view rest = text.substr(amp + 1);
    if (rest.starts_with('#')) {
      if (auto numeric = numeric_reference(rest.substr(1))) {
        text::append_utf8(out, numeric->first);
        at = amp + 2 + numeric->second;
        continue;
      }
    } else {
      std::size_t run = 0;
      while (run < rest.size() && run < kLongestName && is_alnum(rest[run])) ++run;
      const NamedReference* found = nullptr;
      std::size_t used = 0;
      if (run < rest.size() && rest[run] == ';') {
        found = find_reference(rest.substr(0, run + 1));
        used = run + 1;
      }
      // A few old names are recognised without their ";": the longest that matches wins.
      for (std::size_t length = run; !found && length > 0; --length) {
        found = find_reference(rest.substr(0, length));
        used = length;
      }
      if (found) {
        out += found->text;
        at = amp + 1 + used;
        continue;
      }
    }
    out += '&';
    at = amp + 1;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::string mastodon_plain_text(std::string_view html) {
  std::string out;
  std::string tag;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
      tag.clear();
    } else if (c == '>' && in_tag) {
      std::string lower = text::to_ascii_lower(tag);
      if (lower.starts_with("br") || lower.starts_with("/p") || lower.starts_with("/div") ||
          lower.starts_with("/li")) {
        out += '\n';
      }
      in_tag = false;
      tag.clear();
    } else if (in_tag) {
      tag += c;
    } else {
      out += c;
    }
  }
  return std::string(text::trim_white_space(decode_html_references(out)));
}

}  // namespace velmiros::channels
