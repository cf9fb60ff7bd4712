// RFC 3339 formatting and parsing on std::chrono's civil calendar.
#include "velmiros/base/time.hpp"

#include <cstring>
#include <limits>

namespace velmiros::base {
namespace {

using std::chrono::duration_cast;
using Nanos = std::chrono::nanoseconds;
using Seconds = std::chrono::seconds;

// The largest whole-second count that a TimePoint can hold in either direction.
constexpr std::int64_t kSecondsLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

// A cursor over the text being parsed. A read that fails leaves the position where it was, so a
// caller can probe for an optional part and then try something else.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits; fewer, or any other byte among them, is a failure. The position
  // moves only once all have been read, but `out` may then hold a partial value, so it counts only
  // when true is returned.
  bool digits(std::size_t count, int& out) {
    if (text_.size() - pos_ < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  bool one_of(std::string_view choices, char* seen = nullptr) {
    if (pos_ >= text_.size() || choices.find(text_[pos_]) == std::string_view::npos) return false;
    if (seen != nullptr) *seen = text_[pos_];
    ++pos_;
    return true;
  }
  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Checks no bounds: call it only after at_digit() has returned true.
  char take() { return text_[pos_++]; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// `value` (0 or more, at most `width` digits) in `width` decimal digits, zeros in front.
char* put_digits(char* at, std::int64_t value, int width) {
  // Filled from the last place backwards, so leading zeros come by themselves: 7 in width 3 is
  // written as '7', '0', '0' from the right, giving "007".
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

// The digits come from `time` unshifted and `offset` is appended as given, so passing another
// offset does not convert the clock time.
std::string format_rfc3339(TimePoint time, SecondsFraction fraction, std::string_view offset) {
  auto since_epoch = duration_cast<Nanos>(time.time_since_epoch());
  // Floor rather than truncation, so that times before 1970 keep a clock part of 0 or more, as
  // put_digits needs: 1 ns before the epoch is day -1 at 23:59:59.999999999.
  auto days = std::chrono::floor<std::chrono::days>(since_epoch);
  std::chrono::year_month_day date{std::chrono::sys_days(days)};
  std::chrono::hh_mm_ss<Nanos> clock{since_epoch - days};
  // Written into one buffer: stored rows take several of these a turn. A TimePoint's years
  // (1677-2262) always have four digits.
  char text[40];
  // At most 29 characters go in here, 19 for date and time and 10 for a nanosecond fraction; the
  // offset's length is the caller's and goes straight into the string.
  char* at = text;
  at = put_digits(at, static_cast<int>(date.year()), 4);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(date.day()), 2);
  *at++ = 'T';
  at = put_digits(at, clock.hours().count(), 2);
  *at++ = ':';
  at = put_digits(at, clock.minutes().count(), 2);
  *at++ = ':';
  at = put_digits(at, clock.seconds().count(), 2);
  const std::int64_t nanos = clock.subseconds().count();
  switch (fraction) {
    case SecondsFraction::none:
      break;
    case SecondsFraction::millis:
      *at++ = '.';
      // Finer digits are cut off, not rounded, so the fraction can't carry into the seconds:
      // 1'999'999 ns is written as .001.
      at = put_digits(at, nanos / 1'000'000, 3);
      break;
    case SecondsFraction::micros:
      *at++ = '.';
      at = put_digits(at, nanos / 1'000, 6);
      break;
    case SecondsFraction::nanos:
      *at++ = '.';
      at = put_digits(at, nanos, 9);
      break;
  }
  const auto length = static_cast<std::size_t>(at - text);
  std::string out;
  // The count written, not the size handed in: g++ 12's library hands in the capacity it made.
  out.resize_and_overwrite(length + offset.size(), [&](char* buffer, std::size_t) {
    std::memcpy(buffer, text, length);
    std::memcpy(buffer + length, offset.data(), offset.size());
    return length + offset.size();
  });
  return out;
}

std::string format_rfc3339(TimePoint time, SecondsFraction fraction) {
  return format_rfc3339(time, fraction, "Z");
}

std::string format_rfc3339_exact(TimePoint time) {
  // The remainder of a negative count is negative, so a second is added and the remainder taken
  // again: -1 gives 999'999'999, while 0 still gives 0.
  const auto nanos =
      (std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() %
           1'000'000'000 +
       1'000'000'000) %
      1'000'000'000;
  // The coarsest form that loses nothing is tried first: 500'000'000 gives .500, 1'500'000 gives
  // .001500, and 1 needs all nine digits.
  SecondsFraction fraction = SecondsFraction::nanos;
  if (nanos == 0) {
    fraction = SecondsFraction::none;
  } else if (nanos % 1'000'000 == 0) {
    fraction = SecondsFraction::millis;
  } else if (nanos % 1'000 == 0) {
    fraction = SecondsFraction::micros;
  }
  return format_rfc3339(time, fraction);
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  Reader in(text);
  int year, month, day, hour, minute, second;
  if (!in.digits(4, year) || !in.one_of("-") || !in.digits(2, month) || !in.one_of("-") ||
      !in.digits(2, day) || !in.one_of("Tt ") || !in.digits(2, hour) || !in.one_of(":") ||
      !in.digits(2, minute) || !in.one_of(":") || !in.digits(2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (in.one_of(".")) {
    if (!in.at_digit()) return std::nullopt;
    // The first fraction digit is worth 100 million nanoseconds, so ".5" gives 500'000'000. After
    // nine digits the scale is 0: further digits are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (in.at_digit()) {
      nanos += (in.take() - '0') * scale;
      scale /= 10;
    }
  }
  int offset_seconds = 0;
  char sign = 0;
  if (in.one_of("+-", &sign)) {
    int offset_hours, offset_minutes;
    if (!in.digits(2, offset_hours) || !in.one_of(":") || !in.digits(2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // East of UTC is positive: "+02:00" gives 7200 and "-05:30" gives -19800. It is subtracted
    // below to get back to UTC.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (sign == '-' ? -1 : 1);
  } else if (!in.one_of("Zz")) {
    return std::nullopt;
  }
  // Trailing text is refused, and so is second 60, which makes a leap second unparsable.
  if (!in.done() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Refuses such dates as month 13 or February 30 before they are turned into a day count.
  if (!date.ok()) return std::nullopt;
  // For example, 1970-01-02T00:00:00+01:00 is 86'400 - 3'600 = 82'800.
  std::int64_t seconds = std::chrono::sys_days(date).time_since_epoch().count() * 86'400LL +
                         hour * 3600 + minute * 60 + second - offset_seconds;
  // One second of margin keeps seconds * 1e9 + nanos inside the 64-bit range.
  if (seconds >= kSecondsLimit || seconds <= -kSecondsLimit) return std::nullopt;
  // The fraction counts forward before 1970 too: 23:59:59.5 on 1969-12-31 is -1 s plus 500'000'000
  // ns, half a second before the epoch.
  return TimePoint(duration_cast<TimePoint::duration>(Nanos(seconds * 1'000'000'000 + nanos)));
}

std::int64_t unix_seconds(TimePoint time) {
  // Rounds towards the past, so half a second before the epoch is -1, not 0.
  return std::chrono::floor<Seconds>(time.time_since_epoch()).count();
}

std::int64_t unix_millis(TimePoint time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t now_unix_seconds() {
  return unix_seconds(std::chrono::system_clock::now());
}

std::int64_t now_unix_millis() {
  return unix_millis(std::chrono::system_clock::now());
}

std::optional<TimePoint> from_unix_seconds(std::int64_t seconds) {
  if (seconds >= kSecondsLimit || seconds <= -kSecondsLimit) return std::nullopt;
  return TimePoint(duration_cast<TimePoint::duration>(Seconds(seconds)));
}

std::optional<TimePoint> from_unix_millis(std::int64_t millis) {
  // The milliseconds whose nanosecond count still fits in 64 bits; both limits themselves are
  // refused.
  constexpr std::int64_t kMillisLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (millis >= kMillisLimit || millis <= -kMillisLimit) return std::nullopt;
  return TimePoint(duration_cast<TimePoint::duration>(std::chrono::milliseconds(millis)));
}

}  // namespace velmiros::base
