// The analytics switches, service key, base URL and reporting day.
#include "velmiros/api/analytics/analytics_switches.hpp"

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

// The variable's value, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A value of nothing but white space counts as unset.
std::optional<std::string> trimmed_env_text(std::string_view name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Only "0" and "false" in any letter case switch off, and the value is not trimmed: "off" or " 0"
// leaves the switch on, as does an unset variable.
bool env_switched_off(std::string_view name) {
  auto value = env_text(name);
  return value && (*value == "0" || text::to_ascii_lower(*value) == "false");
}

// Trims and lowers the value first, so " OFF " turns the flag off; any word outside the four
// leaves it on.
bool env_flag_default_on(std::string_view name) {
  auto value = env_text(name);
  if (!value) return true;
  const std::string v = text::to_ascii_lower(text::trim_white_space(*value));
  return v != "0" && v != "no" && v != "off" && v != "false";
}

// Trims but keeps letter case: " yes " is true, "YES" is false.
bool env_true_word(std::string_view name) {
  auto value = env_text(name);
  if (!value) return false;
  std::string_view v = text::trim_white_space(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool product_analytics_env_off() {
  return env_switched_off("VELMIROS_PRODUCT_ANALYTICS");
}

bool eco_report_env_off() {
  return env_switched_off("VELMIROS_PRODUCT_ANALYTICS_ECO");
}
bool product_report_env_off() {
  return env_switched_off("VELMIROS_PRODUCT_ANALYTICS_PRODUCT");
}
bool graph_memory_report_env_off() {
  return env_switched_off("VELMIROS_PRODUCT_ANALYTICS_GRAPH_MEMORY");
}

bool is_embedded_desktop() {
  return env_true_word("VELMIROS_EMBEDDED_DESKTOP");
}

// A blank first variable falls through to the second one.
std::optional<std::string> posthog_key() {
  if (auto key = trimmed_env_text("VELMIROS_POSTHOG_KEY")) return key;
  return trimmed_env_text("VESK_POSTHOG_KEY");
}

// Unlike the key, a host is not trimmed, and the second variable is read only if the first is
// unset or not valid UTF-8.
std::string posthog_host() {
  auto host = env_text("VELMIROS_POSTHOG_HOST");
  if (!host) host = env_text("VESK_POSTHOG_HOST");
  // Trailing slashes go so that a path starting with one can be appended, as send_capture does
  // with its base URL: "host//" becomes "host".
  std::string base = host ? std::move(*host) : std::string(default_posthog_host());
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string utc_day_string(base::TimePoint now) {
  // "2025-03-07T12:00:00Z": the date is the first ten characters.
  return base::format_rfc3339(now).substr(0, 10);
}

}  // namespace velmiros::api
