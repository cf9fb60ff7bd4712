// The scales that counts, amounts and durations are reduced to before an analytics report
// carries them: each maps its input to one of a few fixed label texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmiros::api {

// Integer scales: the number at the upper end of a label belongs to it ("1_100" holds 100).
std::string_view count_band(std::uint64_t n);             // 0, 1_100, 100_10k, 10k_100k, 100k_plus
std::string_view thousands_band(std::uint64_t n);         // 0, 1_1k, 1k_10k, 10k_100k, 100k_plus
std::string_view hundreds_band(std::uint64_t n);          // 0, 1_50, 50_500, 500_5k, 5k_plus
std::string_view small_count_band(std::uint64_t n);       // 0, 1, 2_5, 6_20, 21_plus
std::string_view calls_band(std::uint64_t n);             // 0, 1, 2_10, 11_100, 101_plus
std::string_view mcp_server_count_band(std::uint64_t n);  // 0, 1, 2_4, 5_plus
// Whole seconds: below 7 hours, below 24 hours, below 73 hours, and beyond.
std::string_view uptime_band(std::uint64_t seconds);
// Negative values by their magnitude ("neg_1_100" ... "neg_100k_plus"), the rest as count_band.
std::string_view signed_count_band(std::int64_t v);
// The negative side of that scale, by magnitude: neg_1_100, neg_100_10k, neg_10k_100k,
// neg_100k_plus (a bound belongs to the smaller magnitude).
std::string_view negative_count_band(std::uint64_t magnitude);

// Money scales in US dollars: zero, negative, NaN and infinite give "0"; a bound value belongs
// to the label above it (1.0 is "1_to_10_usd").
std::string_view usd_band(
    double dollars);  // 0, under_1_usd, 1_to_10_usd, 10_to_50_usd, 50_plus_usd
std::string_view cents_band(double dollars);  // 0, under_1c, 1c_to_10c, 10c_to_1usd, 1_to_10_usd,
                                              // 10_usd_plus

}  // namespace velmiros::api
