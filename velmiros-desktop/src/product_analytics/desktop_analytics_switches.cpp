// The desktop analytics switches, key, host and labels.
#include "velmiros/desktop/product_analytics/desktop_analytics_switches.hpp"

#include <charconv>
#include <cstdint>

#include "velmiros/api/analytics/analytics_switches.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

// Reads the analytics switches, key and host from the process environment on each call, and
// reduces version, update channel and processor to short labels for the reports. An unset, blank
// or non-UTF-8 variable counts as absent, which leaves the key empty and makes the host fall back
// to the API's default. Version labels come from a strict parse of both versions, followed by a
// comparison of their numbers.
constexpr std::size_t kChannelLimit = 32;

std::optional<std::string> trimmed_variable(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Holds only the three numbers; pre-release and build parts are checked by the parser but not
// kept.
struct VersionCore {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number of the version core: digits without a leading zero, within 64 bits.
bool read_number(std::string_view& rest, std::uint64_t& out) {
  const char* end = rest.data() + rest.size();
  auto [stop, error] = std::from_chars(rest.data(), end, out);
  const std::size_t length = static_cast<std::size_t>(stop - rest.data());
  // from_chars takes no sign or leading space for an unsigned number and reports overflow as an
  // error. "0" passes, while "01" and an empty text fail.
  if (error != std::errc{} || length == 0 || (length > 1 && rest.front() == '0')) return false;
  rest.remove_prefix(length);
  return true;
}

// Dot-separated, non-empty identifiers; in a pre-release, numeric ones have no leading zero.
bool valid_identifiers(std::string_view part, bool pre_release) {
  if (part.empty()) return false;
  std::size_t start = 0;
  // The bound includes the end so that a trailing dot gets one more round: "rc." leaves an empty
  // identifier, which is rejected.
  while (start <= part.size()) {
    const auto dot = part.find('.', start);
    std::string_view id =
        part.substr(start, dot == std::string_view::npos ? part.npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
      numeric = numeric && c >= '0' && c <= '9';
    }
    // "rc.01" fails as a pre-release, but "001" is valid as build data.
    if (pre_release && numeric && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::optional<VersionCore> parse_semver(std::string_view text) {
  VersionCore core;
  std::string_view rest = text;
  if (!read_number(rest, core.major) || !rest.starts_with('.')) return std::nullopt;
  rest.remove_prefix(1);
  if (!read_number(rest, core.minor) || !rest.starts_with('.')) return std::nullopt;
  rest.remove_prefix(1);
  if (!read_number(rest, core.patch)) return std::nullopt;
  // The first plus sign splits off the build data. "1.2.3-rc.1+7" leaves "-rc.1" as pre-release
  // and "7" as build; with no plus, the whole rest must be a pre-release or empty.
  const auto plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (!pre.empty()) {
    if (!pre.starts_with('-') || !valid_identifiers(pre.substr(1), true)) return std::nullopt;
  }
  if (plus != std::string_view::npos && !valid_identifiers(rest.substr(plus + 1), false)) {
    return std::nullopt;
  }
  return core;
}

}  // namespace

bool product_analytics_disabled() {
  return api::env_switched_off("VELMIROS_PRODUCT_ANALYTICS");
}
bool eco_analytics_disabled() {
  return api::env_switched_off("VELMIROS_PRODUCT_ANALYTICS_ECO");
}
bool product_events_disabled() {
  return api::env_switched_off("VELMIROS_PRODUCT_ANALYTICS_PRODUCT");
}

std::optional<std::string> posthog_key() {
  return trimmed_variable("VELMIROS_POSTHOG_KEY");
}

std::string posthog_host() {
  return trimmed_variable("VELMIROS_POSTHOG_HOST")
      .value_or(std::string(api::default_posthog_host()));
}

// Equal strings are "unchanged" even if they are not semantic versions. Direction is ignored, so
// 2.0.0 to 1.9.0 is also "major". "patch" is what remains, including a change of pre-release only,
// such as 1.2.3-rc.1 to 1.2.3.
std::string_view version_change_class(const std::optional<std::string>& previous,
                                      std::string_view current) {
  if (!previous) return "first_or_unknown";
  if (*previous == current) return "unchanged";
  auto before = parse_semver(*previous);
  auto now = parse_semver(current);
  if (!before || !now) return "non_semver";
  if (before->major != now->major) return "major";
  if (before->minor != now->minor) return "minor";
  return "patch";
}

std::string update_channel_label() {
  auto value = base::process_env().get("VELMIROS_UPDATE_CHANNEL");
  if (!value || !text::is_valid_utf8(*value)) return "unset";
  std::string channel = text::to_ascii_lower(text::trim_white_space(*value));
  if (channel.empty()) return "unset";
  // The limit counts bytes after trimming; a longer value is replaced as a whole, not cut.
  if (channel.size() > kChannelLimit) return "other";
  return channel;
}

std::string_view analytics_arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace velmiros::desktop
