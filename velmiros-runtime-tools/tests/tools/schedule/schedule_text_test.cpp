// Schedule texts: phrases and cron expressions, and job names.
#include "velmiros/runtime/tools/schedule/schedule_text.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime::tools {
namespace {

TEST(ScheduleText, ReadsPhrasesAndCronExpressions) {
  const std::string general =
      "'. Try: 'every 5 minutes', 'daily at 9am', 'weekdays at 6pm', or a cron expression like "
      "'0 */5 * * *'";
  struct Case {
    std::string text;
    std::string result;  // an expression, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"  Every 5 MINUTES  ", "*/5 * * * *", true},
      {"every +5 minutes", "*/5 * * * *", true},
      {"every 005 minutes", "*/5 * * * *", true},
      {"every 1 minutes", "*/1 * * * *", true},
      {"every 30 minutes", "*/30 * * * *", true},
      {"every 12 hours", "0 */12 * * *", true},
      {"every minute", "* * * * *", true},
      {"every hour", "0 * * * *", true},
      {"every 1 day", "0 0 * * *", true},
      {"every week", "0 0 * * 0", true},
      {"every 60 minutes", "Minutes must be 1-59, got 60", false},
      {"every 0 hours", "Hours must be 1-23, got 0", false},
      {"every 24 hours", "Hours must be 1-23, got 24", false},
      {"every five minutes", "Invalid number in 'every five minutes'", false},
      {"every -5 minutes", "Invalid number in 'every -5 minutes'", false},
      {"every  minutes", "Invalid number in 'every  minutes'", false},
      {"every minutes", "Could not parse schedule 'every minutes" + general, false},
      {"every 2 days", "Could not parse schedule 'every 2 days" + general, false},
      // A step that does not divide the hour (the day) restarts with it, as cron steps do.
      {"every 7 minutes", "*/7 * * * *", true},
      {"every 45 minutes", "*/45 * * * *", true},
      {"every 5 hours", "0 */5 * * *", true},
      {"daily at 9am", "0 9 * * *", true},
      {"weekdays at 6pm", "0 18 * * 1-5", true},
      {"weekends at 12am", "0 0 * * 0,6", true},
      {"daily at 21:45", "45 21 * * *", true},
      {"daily at 7", "0 7 * * *", true},
      {"daily at noon", "Invalid time: noon", false},
      {"daily at 0am", "Invalid hour: 0", false},
      {"daily at 7:30pm", "Invalid time: 7:30pm", false},
      {"daily at 24:00", "Hour must be 0-23, got 24", false},
      {"Daily at", "Could not parse schedule 'daily at" + general, false},
      {"Daily", "0 0 * * *", true},
      {"HOURLY", "0 * * * *", true},
      {"weekly", "0 0 * * 0", true},
      {"Monthly", "0 0 1 * *", true},
      {"0 9 * * 1-5", "0 9 * * 1-5", true},
      {"0  9 * * *", "0  9 * * *", true},
      {"*/5 * * * * *", "Could not parse schedule '*/5 * * * * *" + general, false},
      {"0 9 ? * 1-5", "Could not parse schedule '0 9 ? * 1-5" + general, false},
      {"0 9 * * MON", "Could not parse schedule '0 9 * * mon" + general, false},
      {"   ", "Could not parse schedule '" + general, false},
  };
  for (const auto& c : cases) {
    auto result = parse_schedule_text(c.text);
    ASSERT_EQ(result.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *result : result.error().text(), c.result) << c.text;
  }
}

TEST(ScheduleText, JobNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Daily report: CPU & RAM", "Daily-report_-CPU-_-RAM"},
      {"  backup   nightly  ", "backup-nightly"},
      {"\u00dcberpr\u00fcfung 2", "\u00dcberpr\u00fcfung-2"},
      {"", "scheduled-job"},
      {"   ", "scheduled-job"},
      {"!!!", "___"},
      {std::string(200, 'a'), std::string(120, 'a')},
      {std::string(119, 'a') + "\u00e9", std::string(119, 'a')},
  };
  for (const auto& [description, name] : cases) {
    EXPECT_EQ(sanitize_job_name(description), name) << description;
  }
}

}  // namespace
}  // namespace velmiros::runtime::tools
