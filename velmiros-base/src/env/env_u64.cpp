// Positive decimal settings from the environment.
#include "velmiros/base/env/env_u64.hpp"

#include "velmiros/text/utf8.hpp"

namespace velmiros::base {

// Reads decimal settings, falling back when the text is missing, malformed, too large or zero. One
// leading "+" is allowed; spaces and signs elsewhere are not.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so nothing wraps: after 1844674407370955161 a 5 still fits and a
    // 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::uint64_t parse_u64_or(std::optional<std::string_view> text, std::uint64_t fallback) {
  if (!text) return fallback;
  auto value = parse_decimal_u64(*text);
  return !value || *value == 0 ? fallback : *value;
}

std::uint64_t env_u64_or(std::string_view name, std::uint64_t fallback, const EnvMap& env) {
  auto value = env.get(name);
  if (!value || !text::is_valid_utf8(*value)) return fallback;
  return parse_u64_or(*value, fallback);
}

}  // namespace velmiros::base
