// Listing the web addresses a user's message names, leaving out local and private ones.
#include "velmiros/runtime/web/link_understanding.hpp"

#include <optional>
#include <unordered_set>

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::web {
namespace {

// Finds web addresses in a message and formats them as a text block. The scanner looks for a
// lower-case scheme, takes the run of URL characters after it, trims closing punctuation, then
// drops repeats and internal hosts until the limit is reached. Hosts are judged by their text
// alone, with no name lookup. The block builder is a separate step that prints whatever list it is
// given.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::link_understanding");
  return log;
}

// Bytes above ASCII reach the default case, so UTF-8 letters stay part of a URL.
bool is_url_byte(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case '<':
    case '>':
    case '[':
    case ']':
    case '(':
    case ')':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
    case '`':
    case '"':
    case '\'':
      return false;
    default:
      return true;
  }
}

bool is_trailing_byte(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '-' ||
         c == ')';
}

// UTF-8 continuation bytes have 10 as their top bits, so counting the other bytes counts
// characters.
bool is_lead_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// An unsigned 8-bit decimal: digits with an optional "+", leading zeros allowed.
std::optional<unsigned> read_octet(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits stops early and can't overflow: "999"
    // fails at its third digit.
    if (value > 255) return std::nullopt;
  }
  return value;
}

}  // namespace

// Accepts a full URL or a bare host. Each cut works when its mark is missing too, because a length
// of npos keeps the whole text.
bool is_internal_link_host(std::string_view url) {
  std::string_view host = url;
  if (auto at = host.find("://"); at != std::string_view::npos) host = host.substr(at + 3);
  host = host.substr(0, host.find("://"));
  host = host.substr(0, host.find('/'));
  // A bracketed IPv6 host is full of colons, so it is cut at the closing bracket; cutting at the
  // first colon, as for a port, would lose the address.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']'));
    while (host.starts_with('[')) host.remove_prefix(1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string lower = text::unicode_lower(host);
  for (std::string_view name : {"localhost", "127.0.0.1", "0.0.0.0", "::1", "169.254.169.254"}) {
    if (lower == name) return true;
  }
  if (lower.ends_with(".local") || lower.ends_with(".internal")) return true;
  if (lower.starts_with("10.") || lower.starts_with("192.168.")) return true;
  if (lower.starts_with("172.")) {
    std::string_view second = std::string_view(lower).substr(4);
    second = second.substr(0, second.find('.'));
    // The private 172 block runs from 16 to 31 in the second part, so 20 is internal and 32 is
    // not.
    if (auto octet = read_octet(second); octet && *octet >= 16 && *octet <= 31) return true;
  }
  return false;
}

std::vector<std::string> extract_link_context(std::string_view text, std::size_t max_links) {
  std::vector<std::string> out;
  if (max_links == 0) return out;
  std::unordered_set<std::string> seen;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto at = text.find("http", pos);
    if (at == std::string_view::npos) break;
    std::size_t after = at + 4;
    if (text.substr(after).starts_with("s://")) {
      after += 4;
    } else if (text.substr(after).starts_with("://")) {
      after += 3;
    } else {
      pos = at + 1;
      continue;
    }
    std::size_t run_end = after;
    while (run_end < text.size() && is_url_byte(text[run_end])) ++run_end;
    // The match ends at the last URL character that is no trailing punctuation, with at least
    // one character before it.
    std::size_t end = run_end;
    while (end > after && is_trailing_byte(text[end - 1])) --end;
    std::size_t characters = 0;
    for (std::size_t i = after; i < end; ++i) characters += is_lead_byte(text[i]) ? 1 : 0;
    // Counted in characters, not bytes: one accented letter after the scheme takes two bytes but
    // is still too short.
    if (characters < 2) {
      pos = at + 1;
      continue;
    }
    std::string url(text.substr(at, end - at));
    pos = end;
    // Recorded before the host check, so an internal URL that appears twice is logged once. The
    // comparison is on the exact text.
    if (!seen.insert(url).second) continue;
    if (is_internal_link_host(url)) {
      logger().warn("Rejected private/SSRF URL: " + base::url_for_log(url));
      continue;
    }
    out.push_back(std::move(url));
    // Only accepted links count towards the limit; repeats and rejected ones do not.
    if (out.size() >= max_links) break;
  }
  return out;
}

std::string link_context_block(const std::vector<std::string>& urls) {
  // No links means an empty string, without the heading.
  if (urls.empty()) return {};
  std::string out = "\n\n[Link Context - URLs detected in message]\n";
  for (const auto& url : urls) out += "- " + url + "\n";
  out += "Use web_fetch to retrieve content from these URLs if relevant to the user's request.\n";
  return out;
}

}  // namespace velmiros::runtime::web
