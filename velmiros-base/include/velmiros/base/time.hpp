// Dates and times in UTC: RFC 3339 text and Unix seconds and milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::base {

using TimePoint = std::chrono::system_clock::time_point;

enum class SecondsFraction { none, millis, micros, nanos };

// "2024-03-05T07:08:09Z", or with the fraction asked for: "2024-03-05T07:08:09.120Z" (millis).
// The fraction is truncated, not rounded, so a time never moves into the next second.
std::string format_rfc3339(TimePoint time, SecondsFraction fraction = SecondsFraction::none);
// The same with `offset` in place of the "Z" ("+00:00"), written at once.
std::string format_rfc3339(TimePoint time, SecondsFraction fraction, std::string_view offset);
// With "Z"; a fraction only when the time has one, in the fewest of 3, 6 or 9 digits that hold
// it exactly ("…09Z", "…09.250Z").
std::string format_rfc3339_exact(TimePoint time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; `T` and `Z` may be lower case and
// the `T` a single space. The offset is applied, so the result is in UTC. Digits of the fraction
// past nanoseconds are dropped. Refuses impossible dates (2023-02-29), leap seconds and times
// outside what a TimePoint holds (about the years 1678 to 2261).
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// Whole seconds or milliseconds since 1970-01-01T00:00:00Z, rounded towards the past.
std::int64_t unix_seconds(TimePoint time);
std::int64_t unix_millis(TimePoint time);
std::int64_t now_unix_seconds();
std::int64_t now_unix_millis();

// The time point of a Unix count; nullopt when it is outside what a TimePoint holds.
std::optional<TimePoint> from_unix_seconds(std::int64_t seconds);
std::optional<TimePoint> from_unix_millis(std::int64_t millis);

}  // namespace velmiros::base
