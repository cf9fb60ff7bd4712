// The analytics value scales at every bound, and the money scales' non-finite inputs.
#include "velmiros/api/analytics/value_bands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace velmiros::api {
namespace {

// Each row names a scale for the failure message, because the function stored beside it cannot be
// printed.
TEST(ValueBands, IntegerScalesKeepTheUpperNumberOfALabelInIt) {
  struct Case {
    std::string_view scale;
    // Lets one table hold different band functions, as all of them take an unsigned count and
    // return a label.
    std::function<std::string_view(std::uint64_t)> band;
    std::uint64_t n;
    std::string_view label;
  };
  // Most rows come in pairs around a bound: 100 is still "1_100" and 101 is already "100_10k".
  // Uptime goes by whole hours: 25,199 seconds are 6 full hours and stay in "0_6h", 25,200 are 7
  // and move up. 86,400, exactly 24 hours, is already "1_3d", while "3d_plus" starts at 262,800,
  // which is 73 hours.
  const Case cases[] = {
      {"count", count_band, 0, "0"},
      {"count", count_band, 1, "1_100"},
      {"count", count_band, 100, "1_100"},
      {"count", count_band, 101, "100_10k"},
      {"count", count_band, 10'000, "100_10k"},
      {"count", count_band, 10'001, "10k_100k"},
      {"count", count_band, 100'000, "10k_100k"},
      {"count", count_band, 100'001, "100k_plus"},
      {"thousands", thousands_band, 1'000, "1_1k"},
      {"thousands", thousands_band, 1'001, "1k_10k"},
      {"thousands", thousands_band, 100'000, "10k_100k"},
      {"thousands", thousands_band, 100'001, "100k_plus"},
      {"hundreds", hundreds_band, 0, "0"},
      {"hundreds", hundreds_band, 50, "1_50"},
      {"hundreds", hundreds_band, 51, "50_500"},
      {"hundreds", hundreds_band, 5'000, "500_5k"},
      {"hundreds", hundreds_band, 5'001, "5k_plus"},
      {"small", small_count_band, 1, "1"},
      {"small", small_count_band, 5, "2_5"},
      {"small", small_count_band, 6, "6_20"},
      {"small", small_count_band, 20, "6_20"},
      {"small", small_count_band, 21, "21_plus"},
      {"calls", calls_band, 10, "2_10"},
      {"calls", calls_band, 11, "11_100"},
      {"calls", calls_band, 100, "11_100"},
      {"calls", calls_band, 101, "101_plus"},
      {"mcp", mcp_server_count_band, 4, "2_4"},
      {"mcp", mcp_server_count_band, 5, "5_plus"},
      {"uptime", uptime_band, 0, "0_6h"},
      {"uptime", uptime_band, 25'199, "0_6h"},
      {"uptime", uptime_band, 25'200, "6_24h"},
      {"uptime", uptime_band, 86'399, "6_24h"},
      {"uptime", uptime_band, 86'400, "1_3d"},
      {"uptime", uptime_band, 262'799, "1_3d"},
      {"uptime", uptime_band, 262'800, "3d_plus"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.band(c.n), c.label) << c.scale << " " << c.n;
}

TEST(ValueBands, TheSignedScaleGivesABoundToTheSmallerMagnitude) {
  // The negative side mirrors the positive one: -10,000 stays in "neg_100_10k" and -10,001 moves
  // on. The smallest int64 has no positive counterpart, so negating it in the same type would
  // overflow. It must still get the outermost label.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "neg_100k_plus"},
      {-100'001, "neg_100k_plus"},
      {-100'000, "neg_10k_100k"},
      {-10'001, "neg_10k_100k"},
      {-10'000, "neg_100_10k"},
      {-101, "neg_100_10k"},
      {-100, "neg_1_100"},
      {-1, "neg_1_100"},
      {0, "0"},
      {100, "1_100"},
      {100'001, "100k_plus"},
  };
  for (const auto& [v, label] : cases) EXPECT_EQ(signed_count_band(v), label) << v;
}

TEST(ValueBands, MoneyScalesGiveABoundToTheLabelAboveAndNonPositiveOrNonFiniteZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The smallest double above zero. It is still a saving and gets "under_1_usd", so zero is not
  // decided by rounding or by a tolerance.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // A bound belongs to the label above it here, the reverse of the integer scales: 1.0 is
  // "1_to_10_usd" and 0.99 is below. NaN is false in every ordered comparison, so a test for
  // values at or below zero would not catch it. Infinity gives "0" and not the top label.
  const std::pair<double, std::string_view> usd[] = {{0.99, "under_1_usd"},
                                                     {1.0, "1_to_10_usd"},
                                                     {9.99, "1_to_10_usd"},
                                                     {10.0, "10_to_50_usd"},
                                                     {50.0, "50_plus_usd"},
                                                     {tiny, "under_1_usd"},
                                                     {-0.5, "0"},
                                                     {-0.0, "0"},
                                                     {nan, "0"},
                                                     {inf, "0"}};
  for (const auto& [x, label] : usd) EXPECT_EQ(usd_band(x), label) << x;
  // The input is in dollars on this scale too, so 0.01 is one cent and opens "1c_to_10c". The
  // finer steps lie below one dollar, and the top label starts at 10 instead of 50.
  const std::pair<double, std::string_view> cents[] = {
      {0.009, "under_1c"},   {0.01, "1c_to_10c"}, {0.1, "10c_to_1usd"}, {1.0, "1_to_10_usd"},
      {10.0, "10_usd_plus"}, {-3.0, "0"},         {-inf, "0"}};
  for (const auto& [x, label] : cents) EXPECT_EQ(cents_band(x), label) << x;
}

}  // namespace
}  // namespace velmiros::api
