// The promotion thresholds of tool patterns.
#include "velmiros/runtime/procedure_learning/pattern_promotion.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

// Reads the two promotion thresholds from the environment, falling back to 3 observations and a
// fitness of 0.7; the parse functions hold the rules, and the two getters keep their first answer
// for the life of the process.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12abc" fails, as do "-1" and a number beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint32_t parse_promotion_min_observations(const std::optional<std::string>& value) {
  if (!value) return 3;
  const auto parsed = parse_plain_unsigned(*value);
  if (!parsed || *parsed == 0 || *parsed > std::numeric_limits<std::uint32_t>::max()) return 3;
  return static_cast<std::uint32_t>(*parsed);
}

float parse_promotion_fitness_floor(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0.7f;
  float parsed = 0;
  const auto* begin = value->data();
  const auto* end = begin + value->size();
  // std::from_chars accepts no leading plus, so one is skipped by hand.
  if (*begin == '+') ++begin;
  const auto [stop, ec] = std::from_chars(begin, end, parsed);
  // A value out of range is replaced, not clamped: "1.5" gives 0.7, not 1.0.
  if (ec != std::errc() || stop != end || std::isnan(parsed) || parsed < 0.0f || parsed > 1.0f) {
    return 0.7f;
  }
  return parsed;
}

std::uint32_t pattern_promotion_min_observations() {
  static const auto value =
      parse_promotion_min_observations(process_env()("VESK_PATTERN_PROMOTION_MIN_OBSERVATIONS"));
  return value;
}

float pattern_promotion_fitness_floor() {
  static const auto value =
      parse_promotion_fitness_floor(process_env()("VESK_PATTERN_PROMOTION_FITNESS_FLOOR"));
  return value;
}

}  // namespace velmiros::runtime
