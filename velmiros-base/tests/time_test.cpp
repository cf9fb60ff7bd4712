// RFC 3339 times (written, read with offsets, malformed ones refused) and Unix times both ways.
#include "velmiros/base/time.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;

// The explicit cast is needed because a system clock may tick more coarsely than a nanosecond, and
// such a narrowing does not convert implicitly.
TimePoint at_nanos(std::int64_t nanos) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

// The text as fmt wrote it before the digits were written by hand, which every stored row and
// log line written so far holds.
std::string rfc3339_by_fmt(TimePoint time, SecondsFraction fraction) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Floor rounds toward the past, where a duration_cast would round toward zero. One nanosecond
  // before the epoch is thus day -1 at 23:59:59.999999999, and the time of day below is never
  // negative.
  const auto days = floor<std::chrono::days>(since_epoch);
  const year_month_day date{sys_days(days)};
  const hh_mm_ss<nanoseconds> clock{since_epoch - days};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  // Integer division cuts the digits without rounding: 120'456'789 ns gives .120 as millis and
  // .120456 as micros. With no fraction asked for, none of the three lines adds anything.
  if (fraction == SecondsFraction::millis) out += fmt::format(".{:03}", nanos / 1'000'000);
  if (fraction == SecondsFraction::micros) out += fmt::format(".{:06}", nanos / 1'000);
  if (fraction == SecondsFraction::nanos) out += fmt::format(".{:09}", nanos);
  return out + 'Z';
}

TEST(Rfc3339, DigitsWrittenByHandAreTheTextFmtWrote) {
  const SecondsFraction fractions[] = {SecondsFraction::none, SecondsFraction::millis,
                                       SecondsFraction::micros, SecondsFraction::nanos};
  // The day is added to the minimum because the floor to midnight in the fmt version would
  // otherwise fall before the earliest instant that 64-bit nanoseconds hold, and overflow. The
  // last entry is the final nanosecond of 2000-02-28, just before a leap day.
  std::vector<TimePoint> times = {TimePoint{},
                                  TimePoint{} + 1ns,
                                  TimePoint{} - 1ns,
                                  TimePoint{} - 1s,
                                  TimePoint::max(),
                                  TimePoint::min() + 24h,
                                  at_nanos(951782399'999'999'999)};
  // Instants spread over every year a time point holds, before the epoch too.
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 20'000; ++i) {
    // Unsigned arithmetic wraps by definition, and the fixed seed gives the same instants on every
    // run.
    state = state * 6364136223846793005 + 1442695040888963407;
    // Read as signed, the state falls on both sides of the epoch; halved, it stays within 2^62 ns
    // of it, about 146 years either way.
    times.push_back(at_nanos(static_cast<std::int64_t>(state) / 2));
  }
  for (TimePoint time : times) {
    for (SecondsFraction fraction : fractions) {
      const std::string by_fmt = rfc3339_by_fmt(time, fraction);
      // An assertion ends the test at the first mismatch, where an expectation could report tens
      // of thousands; the tick count printed is enough to rebuild the instant.
      ASSERT_EQ(format_rfc3339(time, fraction), by_fmt) << time.time_since_epoch().count();
      // The stored form of the main database: the offset in place of the "Z".
      ASSERT_EQ(format_rfc3339(time, fraction, "+00:00"),
                by_fmt.substr(0, by_fmt.size() - 1) + "+00:00")
          << time.time_since_epoch().count();
    }
  }
}

TEST(Rfc3339, FormatsInUtcWithTheFractionAskedFor) {
  TimePoint t = at_nanos(1'709'622'489'120'456'789);  // 2024-03-05T07:08:09.120456789Z
  EXPECT_EQ(format_rfc3339(t), "2024-03-05T07:08:09Z");
  EXPECT_EQ(format_rfc3339(t, SecondsFraction::millis), "2024-03-05T07:08:09.120Z");
  EXPECT_EQ(format_rfc3339(t, SecondsFraction::micros), "2024-03-05T07:08:09.120456Z");
  EXPECT_EQ(format_rfc3339(t, SecondsFraction::nanos), "2024-03-05T07:08:09.120456789Z");
  // The fraction is cut here too: rounding .999999999 to millis would carry into 1970.
  EXPECT_EQ(format_rfc3339(TimePoint{} - 1ns, SecondsFraction::millis), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ParsesOffsetsIntoUtc) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  // A lower-case "t" or "z" and a space as separator are accepted, and digits past the ninth are
  // dropped. The offset is subtracted to reach UTC, so 01:08:09 at +05:30 is 19:38:09 of the day
  // before, and -01:00 can carry into the next year.
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09.000000000Z"},
      {"2024-03-05t07:08:09.5z", "2024-03-05T07:08:09.500000000Z"},
      {"2024-03-05 07:08:09.1234567891234Z", "2024-03-05T07:08:09.123456789Z"},
      {"2024-03-05T01:08:09+05:30", "2024-03-04T19:38:09.000000000Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00.000000000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(format_rfc3339(*parsed, SecondsFraction::nanos), c.utc) << c.text;
  }
  TimePoint now = std::chrono::system_clock::now();
  // Equality holds only because nine digits keep the clock's whole tick; a shorter fraction would
  // lose the end of it.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now, SecondsFraction::nanos)), now);
}

TEST(Rfc3339, RefusesMalformedOrImpossibleTimes) {
  // Most entries break a single rule, so that no other fault can account for the refusal; a leap
  // second (23:59:60) and a trailing space are refused as well.
  for (std::string_view text : {
           "",
           "2024-03-05",
           "2024-03-05T07:08:09",
           "2024-03-05T07:08Z",
           "2024-3-05T07:08:09Z",
           "2024-03-05T07:08:09.Z",
           "2024-03-05T07:08:09+0530",
           "2024-03-05T07:08:09+24:00",
           "2023-02-29T00:00:00Z",
           "2024-13-01T00:00:00Z",
           "2024-03-05T24:00:00Z",
           "2024-03-05T07:60:00Z",
           "2024-06-30T23:59:60Z",
           "2024-03-05T07:08:09Z ",
           "9999-12-31T23:59:59Z",  // beyond what a TimePoint holds
           "0001-01-01T00:00:00Z",
       }) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(UnixTime, ConvertsBothWaysAndRefusesOverflow) {
  TimePoint t = at_nanos(-1'500'000'000);  // 1.5 s before the epoch
  // Seconds round toward the past: -1.5 s is -2, where plain integer division would give -1.
  EXPECT_EQ(unix_seconds(t), -2);
  EXPECT_EQ(unix_millis(t), -1500);
  EXPECT_EQ(from_unix_millis(1'709'622'489'120).transform([](TimePoint p) {
    return format_rfc3339(p, SecondsFraction::millis);
  }),
            "2024-03-05T07:08:09.120Z");
  EXPECT_EQ(from_unix_seconds(0), TimePoint{});
  // Ten billion seconds are 10^19 ns, above the 64-bit limit of about 9.22 * 10^18, so the result
  // is empty and not a wrapped time.
  EXPECT_FALSE(from_unix_seconds(10'000'000'000));
  EXPECT_FALSE(from_unix_millis(std::numeric_limits<std::int64_t>::min()));
  // The two calls read the clock separately and whole seconds drop up to 999 ms, so the tolerance
  // leaves about a second for a pause between them.
  EXPECT_NEAR(static_cast<double>(now_unix_millis()),
              static_cast<double>(now_unix_seconds()) * 1000, 2000);
}

}  // namespace
}  // namespace velmiros::base
