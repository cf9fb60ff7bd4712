// When an observed tool pattern is promoted: the thresholds of its observations and fitness,
// read from the environment once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime {

// Read once per process: `VESK_PATTERN_PROMOTION_MIN_OBSERVATIONS` (a positive 32-bit count,
// default 3) and `VESK_PATTERN_PROMOTION_FITNESS_FLOOR` (0 to 1, default 0.7).
std::uint32_t pattern_promotion_min_observations();
float pattern_promotion_fitness_floor();
// The readings behind them, for any lookup.
std::uint32_t parse_promotion_min_observations(const std::optional<std::string>& value);
float parse_promotion_fitness_floor(const std::optional<std::string>& value);

// An unsigned decimal with an optional leading "+" and nothing else; none otherwise.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text);

}  // namespace velmiros::runtime
