// Redaction of the credentials a URL can carry.
#include "velmiros/api/secrets/url_redaction.hpp"

#include <algorithm>

namespace velmiros::api {
namespace {

// The length of "scheme://" at the start of `text`; 0 when it starts with no scheme.
std::size_t scheme_length(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == 0 || colon == std::string_view::npos) return 0;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool allowed =
        letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!allowed) return 0;
  }
  return colon + 3;
}

// Names stay and values are masked: "a=1&b" keeps "a=" and "&", with the mask in place of both "1"
// and "b". A part without '=' is masked whole, since nothing tells whether it is a name or a
// secret. Empty parts keep their '&'.
std::string redacted_query(std::string_view query) {
  std::string out;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    if (!part.empty()) {
      out += eq == std::string_view::npos
                 ? std::string(kUrlRedacted)
                 : std::string(part.substr(0, eq + 1)) + std::string(kUrlRedacted);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::string redact_url_credentials(std::string_view text) {
  const std::size_t start = scheme_length(text);
  if (start == 0) return std::string(text);
  std::string out(text.substr(0, start));
  std::string_view rest = text.substr(start);
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' ends the user part, because a password may hold an unescaped one: in "u:p@q@host"
  // the mask replaces "u:p@q" and "@host" stays.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += kUrlRedacted;
    authority.remove_prefix(at);
  }
  out += authority;
  rest.remove_prefix(authority_end);
  const auto question = rest.find('?');
  if (question == std::string_view::npos) return out + std::string(rest);
  out += rest.substr(0, question + 1);
  rest.remove_prefix(question + 1);
  const auto hash = std::min(rest.find('#'), rest.size());
  out += redacted_query(rest.substr(0, hash));
  out += rest.substr(hash);
  return out;
}

std::string url_scheme_and_host(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t start = scheme_length(text);
  if (start == 0) return std::string(kUrlRedacted);
  std::string_view rest = text.substr(start);
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::string(kUrlRedacted);
  return std::string(text.substr(0, start)) + std::string(authority);
}

// A callback URL may carry its secret in the path, which redact_url_credentials leaves as it is.
std::string shown_channel_setting(std::string_view key, std::string_view value) {
  if (key == "callback_url") return url_scheme_and_host(value);
  return redact_url_credentials(value);
}

}  // namespace velmiros::api
