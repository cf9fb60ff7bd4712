// Next due times of every schedule kind: intervals, cron expressions with both day fields, six
// and seven fields, the days the schedule texts name, values outside their fields, time zones
// with and without daylight saving, and the fallback hour.
#include "velmiros/kernel/cron/next_run.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/tools/schedule/schedule_text.hpp"

namespace velmiros::kernel {
namespace {

base::TimePoint at(std::string_view text) {
  auto parsed = types::parse_cron_instant(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : base::TimePoint{};
}

std::string text(base::TimePoint t) {
  return types::write_cron_instant(t);
}

types::CronSchedule cron(std::string expr, std::optional<std::string> tz = std::nullopt) {
  return {types::CronSchedule::Cron{std::move(expr), std::move(tz)}};
}

TEST(NextRun, AtAndEvery) {
  const auto now = at("2026-03-10T12:00:00.250Z");
  EXPECT_EQ(compute_next_run({types::CronSchedule::At{at("2026-03-10T11:00:00Z")}}, now),
            at("2026-03-10T11:00:00Z"));
  EXPECT_EQ(compute_next_run({types::CronSchedule::Every{0}}, now), now);
  EXPECT_EQ(text(compute_next_run({types::CronSchedule::Every{90}}, now)),
            "2026-03-10T12:01:30.250Z");
}

TEST(NextRun, CronExpressionsInUtc) {
  struct Case {
    std::string expr;
    std::string now;
    std::string next;
  };
  // 2026-03-10 is a Tuesday; 2026-06-01 is a Monday.
  const std::vector<Case> cases = {
      {"*/5 * * * *", "2026-03-10T12:00:00Z", "2026-03-10T12:05:00Z"},
      {"*/5 * * * *", "2026-03-10T12:03:10Z", "2026-03-10T12:05:00Z"},
      {"  */5 * * * *  ", "2026-03-10T12:03:10Z", "2026-03-10T12:05:00Z"},
      // The same second as now is not returned.
      {"0 9 * * *", "2026-03-10T09:00:00Z", "2026-03-11T09:00:00Z"},
      // Days of the week as the schedule texts write them: 0 and 7 are Sunday, 1 is Monday.
      {"0 9 * * 0", "2026-03-10T12:00:00Z", "2026-03-15T09:00:00Z"},
      {"0 9 * * 7", "2026-03-10T12:00:00Z", "2026-03-15T09:00:00Z"},
      {"0 9 * * 1", "2026-03-10T12:00:00Z", "2026-03-16T09:00:00Z"},
      {"0 9 * * 6", "2026-03-10T12:00:00Z", "2026-03-14T09:00:00Z"},
      // Monday to Friday: Wednesday next, and after a Friday the Monday.
      {"0 9 * * 1-5", "2026-03-10T12:00:00Z", "2026-03-11T09:00:00Z"},
      {"0 9 * * 1-5", "2026-03-13T12:00:00Z", "2026-03-16T09:00:00Z"},
      // Friday to Sunday, the range ending on 7.
      {"0 9 * * 5-7", "2026-03-14T12:00:00Z", "2026-03-15T09:00:00Z"},
      // Both day fields must hold: the first of a month that is a Monday.
      {"0 0 1 * 1", "2026-03-10T12:00:00Z", "2026-06-01T00:00:00Z"},
      // Six fields: a seconds field in front.
      {"30 0 9 * * *", "2026-03-10T12:00:00Z", "2026-03-11T09:00:30Z"},
      {"0 0 29 2 *", "2026-03-10T12:00:00Z", "2028-02-29T00:00:00Z"},
      {"0,30 8-9 * * *", "2026-03-10T08:30:00Z", "2026-03-10T09:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(compute_next_run(cron(c.expr), at(c.now))), c.next) << c.expr << " @ " << c.now;
  }
}

TEST(NextRun, TheScheduleTextsFireOnTheDaysTheyName) {
  struct Case {
    std::string schedule;
    std::string now;
    std::string next;
  };
  // 2026-03-10 is a Tuesday, 2026-03-13 a Friday, 2026-03-14 a Saturday.
  const std::vector<Case> cases = {
      {"weekly", "2026-03-10T12:00:00Z", "2026-03-15T00:00:00Z"},
      {"weekdays at 6pm", "2026-03-10T19:00:00Z", "2026-03-11T18:00:00Z"},
      {"weekdays at 6pm", "2026-03-13T19:00:00Z", "2026-03-16T18:00:00Z"},
      {"weekends at 12am", "2026-03-10T12:00:00Z", "2026-03-14T00:00:00Z"},
      {"weekends at 12am", "2026-03-14T12:00:00Z", "2026-03-15T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto expr = runtime::tools::parse_schedule_text(c.schedule);
    ASSERT_TRUE(expr) << c.schedule << ": " << expr.error().text();
    EXPECT_EQ(text(compute_next_run(cron(*expr), at(c.now))), c.next)
        << c.schedule << " (" << *expr << ") @ " << c.now;
  }
}

TEST(NextRun, UnusableExpressionsFallBackOneHourAndWarnOnlyWhenTheyDoNotParse) {
  const auto now = at("2026-03-10T12:00:00.5Z");
  const auto hour_later = "2026-03-10T13:00:00.500Z";
  {
    base::LogCapture log;
    // A step that starts past its field has no value; it is refused like a plain value.
    EXPECT_EQ(text(compute_next_run(cron("99/1 * * * *"), now)), hour_later);
    EXPECT_TRUE(log.contains(base::LogLevel::warn,
                             "Failed to parse cron expression '99/1 * * * *': Invalid minutes "
                             "field \"99/1\": values must lie between 0 and 59"));
  }
  {
    base::LogCapture log;
    EXPECT_EQ(text(compute_next_run(cron("not a cron"), now)), hour_later);
    EXPECT_TRUE(
        log.contains(base::LogLevel::warn, "Failed to parse cron expression 'not a cron': "));
  }
  {
    base::LogCapture log;
    // A year that has passed: no next time, and no warning.
    EXPECT_EQ(text(compute_next_run(cron("0 0 0 1 1 * 2001"), now)), hour_later);
    EXPECT_FALSE(log.contains(base::LogLevel::warn, "Failed to parse"));
  }
}

TEST(NextRun, EveryValueAndEveryStartOfAStepLiesWithinItsField) {
  struct Case {
    std::string expr;
    std::string error;  // empty: it reads
  };
  const std::vector<Case> cases = {
      {"99/1 * * * *", "Invalid minutes field \"99/1\": values must lie between 0 and 59"},
      {"2029/1 * * * * *", "Invalid seconds field \"2029/1\": values must lie between 0 and 59"},
      {"0 24/2 * * *", "Invalid hours field \"24/2\": values must lie between 0 and 23"},
      {"0 0 0/5 * *", "Invalid day of month field \"0/5\": values must lie between 1 and 31"},
      {"0 0 * 13/1 *", "Invalid month field \"13/1\": values must lie between 1 and 12"},
      {"0 0 * * 8", "Invalid day of week field \"8\": values must lie between 0 and 7"},
      {"0 0 * * 1,9/1", "Invalid day of week field \"1,9/1\": values must lie between 0 and 7"},
      {"0 0 0 1 1 * 2200/1",
       "Invalid year field \"2200/1\": values must lie between 1970 and 2199"},
      {"59/1 * * * *", ""},
      {"0 0 * * 0-7", ""},
      {"0 0 * * 7/1", ""},
  };
  for (const auto& c : cases) {
    auto read = parse_schedule_expression(c.expr);
    EXPECT_EQ(read ? std::string() : read.error().text(), c.error) << c.expr;
  }
}

TEST(NextRun, TimeZones) {
  const auto now = at("2026-01-10T12:00:00Z");
  base::LogCapture quiet;
  // Absent, empty and "UTC" are UTC, without a warning.
  for (std::optional<std::string> tz :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"UTC"}}) {
    EXPECT_EQ(text(compute_next_run(cron("0 9 * * *", tz), now)), "2026-01-11T09:00:00Z");
  }
  EXPECT_FALSE(quiet.contains(base::LogLevel::warn, "Invalid timezone"));
  // Two hours ahead of UTC, no daylight saving: 09:00 local is 07:00 UTC.
  EXPECT_EQ(text(compute_next_run(cron("0 9 * * *", "Africa/Johannesburg"), now)),
            "2026-01-11T07:00:00Z");
  EXPECT_EQ(text(compute_next_run(cron("0 9 * * *", "America/New_York"), now)),
            "2026-01-10T14:00:00Z");  // 07:00 there now
  {
    base::LogCapture log;
    EXPECT_EQ(text(compute_next_run(cron("0 9 * * *", "utc"), now)), "2026-01-11T09:00:00Z");
    EXPECT_TRUE(log.contains(base::LogLevel::warn,
                             "Invalid timezone 'utc' in cron job, falling back to UTC"));
  }
}

TEST(NextRun, DaylightSavingEdges) {
  struct Case {
    std::string expr;
    std::string tz;
    std::string now;
    std::string next;
  };
  const std::vector<Case> cases = {
      // Berlin leaves 02:00-03:00 out on 2026-03-29: a 02:30 job skips that day.
      {"30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-30T00:30:00Z"},
      // 09:00 local is 08:00 UTC before the change and 07:00 after it.
      {"0 9 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-29T07:00:00Z"},
      // 02:30 happens twice on 2026-10-25 and fires at the first, 00:30 UTC (summer time) ...
      {"30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
      // ... not again at the repeat (01:30 UTC), but the next day at 01:30 UTC (winter time).
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      // New York's change on 2026-03-08: 12:00 local moves from 17:00 to 16:00 UTC.
      {"0 12 * * *", "America/New_York", "2026-03-07T18:00:00Z", "2026-03-08T16:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(compute_next_run(cron(c.expr, c.tz), at(c.now))), c.next)
        << c.expr << " " << c.tz << " @ " << c.now;
  }
}

}  // namespace
}  // namespace velmiros::kernel
