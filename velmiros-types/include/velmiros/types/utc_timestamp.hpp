// RFC 3339 text of a UTC instant with nanosecond precision, as the stored records carry it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::types {

using UtcTimestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS" with the suffix "Z"; a fraction only when the nanoseconds are not zero:
// 3 digits for whole milliseconds, else 6 for whole microseconds, else 9. Years beyond 9999 get a
// "+" sign, years before 0 a "-".
std::string format_utc_timestamp(UtcTimestamp time);

// Reads an RFC 3339 date and time ("T", "t" or a space between date and time; "Z", "z" or a
// numeric offset, converted to UTC). A leap second (second 60) is read as the start of the next
// second, which is as close as the clock type can hold it. Instants outside the clock's range
// (about the years 1677 to 2262) are refused.
std::optional<UtcTimestamp> parse_utc_timestamp(std::string_view text);

}  // namespace velmiros::types
