// RFC 3339 formatting and parsing.
#include "velmiros/types/utc_timestamp.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velmiros::types {

std::string format_utc_timestamp(UtcTimestamp time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(time - day)};
  const int year = static_cast<int>(date.year());
  std::string out;
  if (year > 9999) {
    out = fmt::format("+{:04}", year);
  } else if (year < 0) {
    out = fmt::format("-{:04}", -year);
  } else {
    out = fmt::format("{:04}", year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

namespace {

bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<UtcTimestamp> parse_utc_timestamp(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    pos = 1;
  }
  std::size_t year_digits = 0;
  while (pos + year_digits < text.size() && text[pos + year_digits] >= '0' &&
         text[pos + year_digits] <= '9') {
    ++year_digits;
  }
  if (year_digits < 4 || year_digits > 6) return std::nullopt;
  int year = 0;
  int month = 0;
  int day_of_month = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!digits(text, pos, year_digits, year)) return std::nullopt;
  pos += year_digits;
  year *= sign;
  if (pos >= text.size() || text[pos] != '-' || !digits(text, pos + 1, 2, month))
    return std::nullopt;
  pos += 3;
  if (pos >= text.size() || text[pos] != '-' || !digits(text, pos + 1, 2, day_of_month)) {
    return std::nullopt;
  }
  pos += 3;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!digits(text, pos, 2, hour) || pos + 2 >= text.size() || text[pos + 2] != ':' ||
      !digits(text, pos + 3, 2, minute) || pos + 5 >= text.size() || text[pos + 5] != ':' ||
      !digits(text, pos + 6, 2, second)) {
    return std::nullopt;
  }
  pos += 8;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int offset_sign = text[pos] == '-' ? -1 : 1;
    int offset_hours = 0;
    int offset_mins = 0;
    if (!digits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, offset_mins)) {
      return std::nullopt;
    }
    if (offset_hours > 23 || offset_mins > 59) return std::nullopt;
    offset_minutes = offset_sign * (offset_hours * 60 + offset_mins);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day_of_month)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const sys_seconds whole = sys_days{date} + hours{hour} + std::chrono::minutes{minute} +
                            std::chrono::seconds{second} - std::chrono::minutes{offset_minutes};
  // The clock counts nanoseconds in 64 bits (about 1677 to 2262); an instant outside that range
  // is refused rather than overflowing.
  const std::int64_t count = whole.time_since_epoch().count();
  if (count < -9'223'372'035 || count > 9'223'372'035) return std::nullopt;
  const auto at = time_point_cast<nanoseconds>(whole) + nanoseconds{nanos};
  return UtcTimestamp{at};
}

}  // namespace velmiros::types
