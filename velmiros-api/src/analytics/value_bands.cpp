// The analytics value scales.
#include "velmiros/api/analytics/value_bands.hpp"

#include <cmath>

namespace velmiros::api {
namespace {

// A label and the first value that no longer belongs to it.
struct Step {
  // Steps must be listed with rising limits, since band_of returns the first one the value lies
  // under.
  std::uint64_t below;
  std::string_view label;
};

template <std::size_t N>
std::string_view band_of(std::uint64_t n, const Step (&steps)[N], std::string_view top) {
  // Without this test 0 would fall into the first step and be labelled, for example, "1_100".
  if (n == 0) return "0";
  for (const Step& step : steps) {
    if (n < step.below) return step.label;
  }
  return top;
}

struct MoneyStep {
  double below;
  std::string_view label;
};

template <std::size_t N>
std::string_view money_band(double x, const MoneyStep (&steps)[N], std::string_view top) {
  // Infinity and NaN get "0" together with zero and negative amounts; an infinite amount would
  // otherwise reach the top label.
  if (!std::isfinite(x) || !(x > 0.0)) return "0";
  for (const MoneyStep& step : steps) {
    if (x < step.below) return step.label;
  }
  return top;
}

}  // namespace

std::string_view count_band(std::uint64_t n) {
  // Limits are exclusive and sit one past the round number, so 100 is still "1_100" and 101 is the
  // first "100_10k".
  static constexpr Step kSteps[] = {{101, "1_100"}, {10'001, "100_10k"}, {100'001, "10k_100k"}};
  return band_of(n, kSteps, "100k_plus");
}

std::string_view thousands_band(std::uint64_t n) {
  static constexpr Step kSteps[] = {{1'001, "1_1k"}, {10'001, "1k_10k"}, {100'001, "10k_100k"}};
  return band_of(n, kSteps, "100k_plus");
}

std::string_view hundreds_band(std::uint64_t n) {
  static constexpr Step kSteps[] = {{51, "1_50"}, {501, "50_500"}, {5'001, "500_5k"}};
  return band_of(n, kSteps, "5k_plus");
}

std::string_view small_count_band(std::uint64_t n) {
  static constexpr Step kSteps[] = {{2, "1"}, {6, "2_5"}, {21, "6_20"}};
  return band_of(n, kSteps, "21_plus");
}

std::string_view calls_band(std::uint64_t n) {
  static constexpr Step kSteps[] = {{2, "1"}, {11, "2_10"}, {101, "11_100"}};
  return band_of(n, kSteps, "101_plus");
}

std::string_view mcp_server_count_band(std::uint64_t n) {
  static constexpr Step kSteps[] = {{2, "1"}, {5, "2_4"}};
  return band_of(n, kSteps, "5_plus");
}

std::string_view uptime_band(std::uint64_t seconds) {
  // 7 and 73 hours, not 6 and 72: whole hours up to 6 (and up to 72) stay in the lower label.
  constexpr std::uint64_t kSevenHours = 25'200;
  constexpr std::uint64_t kOneDay = 86'400;
  constexpr std::uint64_t kSeventyThreeHours = 262'800;
  // Zero has no label of its own here: 0 to 25,199 seconds give "0_6h", and 25,200 is the first
  // "6_24h".
  if (seconds < kSevenHours) return "0_6h";
  if (seconds < kOneDay) return "6_24h";
  if (seconds < kSeventyThreeHours) return "1_3d";
  return "3d_plus";
}

// Expects a magnitude of at least 1, as 0 would also be labelled "neg_1_100"; signed_count_band
// calls it only for values below 0.
std::string_view negative_count_band(std::uint64_t magnitude) {
  if (magnitude > 100'000) return "neg_100k_plus";
  if (magnitude > 10'000) return "neg_10k_100k";
  if (magnitude > 100) return "neg_100_10k";
  return "neg_1_100";
}

// For -1, v + 1 is 0 and the magnitude comes out as 1. For the minimum, -9223372036854775808, the
// negated part is 9223372036854775807, and the last 1 is added in the unsigned type, where it
// fits.
std::string_view signed_count_band(std::int64_t v) {
  if (v >= 0) return count_band(static_cast<std::uint64_t>(v));
  // The magnitude of the most negative value does not fit the signed type.
  return negative_count_band(static_cast<std::uint64_t>(-(v + 1)) + 1);
}

std::string_view usd_band(double dollars) {
  // Money limits are the round amounts themselves, so exactly 1.0 is already "1_to_10_usd".
  static constexpr MoneyStep kSteps[] = {
      {1.0, "under_1_usd"}, {10.0, "1_to_10_usd"}, {50.0, "10_to_50_usd"}};
  return money_band(dollars, kSteps, "50_plus_usd");
}

std::string_view cents_band(double dollars) {
  // An amount of 0.01 is no longer "under_1c" but "1c_to_10c".
  static constexpr MoneyStep kSteps[] = {
      {0.01, "under_1c"}, {0.1, "1c_to_10c"}, {1.0, "10c_to_1usd"}, {10.0, "1_to_10_usd"}};
  return money_band(dollars, kSteps, "10_usd_plus");
}

}  // namespace velmiros::api
