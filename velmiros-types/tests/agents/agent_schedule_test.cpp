// Schedule mode, priority, resource quota and autonomous settings, read as a manifest reads them.
#include "velmiros/types/agents/agent_schedule.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace schedule_test {

// Stands in for a manifest with just these four keys, so each type is read under its key without
// the rest of an agent manifest.
struct Holder {
  ScheduleMode schedule;
  Priority priority = Priority::Normal;
  ResourceQuota resources;
  std::optional<AutonomousConfig> autonomous;
};
VELMIROS_RECORD(Holder, schedule, priority, resources, autonomous)

}  // namespace schedule_test

namespace {

using schedule_test::Holder;

// A syntax error and a refused value both come back as a ReadError, so the tests check either in
// the same way.
std::expected<Holder, ReadError> read_toml(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  return read_value<Holder>(*doc, kManifestReading);
}

TEST(ScheduleMode, AcceptedForms) {
  using S = ScheduleMode;
  struct Case {
    std::string_view toml;
    ScheduleMode expected;
  };
  // A variant may be a bare name, a table with one key, or that key with a list of its fields in
  // order. A missing schedule means reactive. The continuous interval has a default, so an empty
  // table and an empty list both give 60, while the 5 in the last case replaces it.
  const Case cases[] = {
      {"", S{S::Reactive{}}},
      {"schedule = \"reactive\"", S{S::Reactive{}}},
      {"schedule = { reactive = {} }", S{S::Reactive{}}},
      {"schedule = { reactive = [] }", S{S::Reactive{}}},
      {"[schedule.periodic]\ncron = \"every 5m\"", S{S::Periodic{"every 5m"}}},
      {"schedule = { periodic = [\"every 1h\"] }", S{S::Periodic{"every 1h"}}},
      {"[schedule.proactive]\nconditions = [\"all\", \"event:system\"]",
       S{S::Proactive{{"all", "event:system"}}}},
      {"[schedule.continuous]\n", S{S::Continuous{60}}},
      {"schedule = { continuous = [] }", S{S::Continuous{60}}},
      {"schedule = { continuous = { check_interval_secs = 5 } }", S{S::Continuous{5}}},
  };
  for (const auto& c : cases) {
    auto r = read_toml(c.toml);
    ASSERT_TRUE(r) << c.toml << ": " << r.error().message;
    EXPECT_EQ(r->schedule, c.expected) << c.toml;
  }
  // Null is accepted as the content of a variant without fields. TOML cannot express it, so this
  // case goes through the JSON reader.
  auto json = read_json_text<Holder>(R"({"schedule": {"reactive": null}})");
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(json->schedule, S{S::Reactive{}});
}

TEST(ScheduleMode, RefusedForms) {
  struct Case {
    std::string_view toml;
    std::string_view message;
  };
  // Periodic and proactive have a field without a default, so an empty table is a missing field
  // and an empty list has the wrong length. The outer table must name exactly one variant: none
  // and two are both refused. Unknown keys inside a variant are refused too, though the resources
  // table ignores them.
  const Case cases[] = {
      {"schedule = \"periodic\"", "invalid type: unit variant, expected struct variant"},
      {"schedule = \"Reactive\"",
       "unknown variant `Reactive`, expected one of `reactive`, `periodic`, `proactive`, "
       "`continuous`"},
      {"schedule = { hourly = {} }",
       "unknown variant `hourly`, expected one of `reactive`, `periodic`, `proactive`, "
       "`continuous`"},
      {"[schedule.periodic]\n", "missing field `cron`"},
      {"[schedule.proactive]\n", "missing field `conditions`"},
      {"schedule = { periodic = [] }",
       "invalid length 0, expected struct variant ScheduleMode::Periodic with 1 element"},
      {"schedule = { proactive = [] }",
       "invalid length 0, expected struct variant ScheduleMode::Proactive with 1 element"},
      {"schedule = { periodic = \"every 5m\" }",
       "invalid type: string \"every 5m\", expected struct variant ScheduleMode::Periodic"},
      {"schedule = { continuous = 5 }",
       "invalid type: integer `5`, expected struct variant ScheduleMode::Continuous"},
      {"[schedule.reactive]\na = 1", "expected empty table"},
      {"schedule = {}", "wanted exactly 1 element, found 0 elements"},
      {"schedule = { reactive = {}, continuous = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"schedule = 3", "invalid type: integer `3`, expected enum ScheduleMode"},
      {"[schedule.proactive]\nconditions = \"all\"",
       "invalid type: string \"all\", expected a sequence"},
      {"[schedule.continuous]\ncheck_interval_secs = -1",
       "invalid value: integer `-1`, expected u64"},
      {"[schedule.periodic]\ncron = \"every 5m\"\nextra = 1",
       "unexpected keys in table: extra, available keys: cron"},
      {"schedule = { proactive = { conditions = [], when = 1, why = 2 } }",
       "unexpected keys in table: when, why, available keys: conditions"},
      {"[schedule.continuous]\ninterval = 5",
       "unexpected keys in table: interval, available keys: "
       "check_interval_secs"},
  };
  for (const auto& c : cases) {
    auto r = read_toml(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().message, c.message) << c.toml;
    // The key path starts at the outermost key, even when the fault lies in a field deeper inside
    // the variant.
    EXPECT_EQ(r.error().key_path.front(), "schedule") << c.toml;
  }
}

// Reactive is written as a bare name and the others as an object with one key. The interval is
// written even when it equals the default of 60.
TEST(ScheduleMode, WrittenForms) {
  using S = ScheduleMode;
  EXPECT_EQ(to_compact_json(write_value(S{S::Reactive{}})), "\"reactive\"");
  EXPECT_EQ(to_compact_json(write_value(S{S::Continuous{60}})),
            "{\"continuous\":{\"check_interval_secs\":60}}");
  EXPECT_EQ(to_compact_json(write_value(S{S::Proactive{{"all"}}})),
            "{\"proactive\":{\"conditions\":[\"all\"]}}");
}

// Case matters, and these names start with a capital, whereas the schedule names are lower case.
TEST(Priority, NamesAreCapitalised) {
  auto high = read_toml("priority = \"High\"");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->priority, Priority::High);
  auto lower = read_toml("priority = \"high\"");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message,
            "unknown variant `high`, expected one of `Low`, `Normal`, `High`, `Critical`");
  EXPECT_EQ(read_toml("")->priority, Priority::Normal);
}

TEST(ResourceQuota, MissingKeysTakeTheirDefaults) {
  // One known key changes and the unknown one is passed over without an error.
  auto r = read_toml("[resources]\nmax_cost_per_day_usd = 2.5\nunknown = \"x\"\n");
  ASSERT_TRUE(r) << r.error().message;
  ResourceQuota expected;
  expected.max_cost_per_day_usd = 2.5;
  // Equality with a default quota that has one field changed ties the read result to the defaults,
  // so the numbers below need checking on the expected value alone.
  EXPECT_EQ(r->resources, expected);
  // This is 256 * 1024 * 1024; the network limit below is 100 * 1024 * 1024.
  EXPECT_EQ(expected.max_memory_bytes, 268435456u);
  EXPECT_EQ(expected.max_cpu_time_ms, 30000u);
  EXPECT_EQ(expected.max_tool_calls_per_minute, 60u);
  EXPECT_EQ(expected.max_llm_tokens_per_hour, 0u);
  EXPECT_EQ(expected.max_network_bytes_per_hour, 104857600u);
  EXPECT_EQ(expected.max_subagents, 0u);

  // A list fills the fields in their declared order. The 2 lands in the second field, and the
  // fields past the end of the list keep their defaults.
  auto positional = read_toml("resources = [1, 2]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->resources.max_cpu_time_ms, 2u);
  EXPECT_EQ(positional->resources.max_tool_calls_per_minute, 60u);

  // 4294967296 is 2^32, one more than a u32 can hold; the reader must refuse it and not wrap it to
  // 0.
  auto too_many = read_toml("[resources]\nmax_subagents = 4294967296");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "invalid value: integer `4294967296`, expected u32");
  auto negative = read_toml("[resources]\nmax_memory_bytes = -1");
  ASSERT_FALSE(negative);
  // The config text adds the key path to the message and ends with a line break.
  EXPECT_EQ(negative.error().config_text(),
            "invalid value: integer `-1`, expected u64\nin `resources.max_memory_bytes`\n");
  auto wrong = read_toml("resources = \"big\"");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: string \"big\", expected struct ResourceQuota");
}

// An empty table differs from a missing one: without the table the optional stays empty, and with
// it the settings exist and hold their defaults.
TEST(AutonomousConfig, PresentOnlyWhenGiven) {
  EXPECT_FALSE(read_toml("")->autonomous);
  auto r = read_toml("[autonomous]\n");
  ASSERT_TRUE(r && r->autonomous);
  EXPECT_EQ(*r->autonomous, AutonomousConfig{});
  EXPECT_FALSE(r->autonomous->quiet_hours);
  EXPECT_EQ(r->autonomous->max_iterations, 80u);
  EXPECT_EQ(r->autonomous->max_restarts, 10u);
  EXPECT_EQ(r->autonomous->heartbeat_interval_secs, 30u);
  // The table cannot be switched on with a plain boolean.
  auto wrong = read_toml("autonomous = true");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "invalid type: boolean `true`, expected struct AutonomousConfig");
}

TEST(AutonomousConfig, QuietHours) {
  struct Case {
    std::string_view range;
    std::uint32_t hour, minute;
    bool quiet;
  };
  // The start minute belongs to the range and the end minute does not. A range whose start is
  // later than its end runs over midnight: 22:00-07:00 is 1320 to 420, so 6:59, minute 419, is
  // quiet and 7:00 is not. Equal times cover nothing. A range that cannot be read, or has an hour
  // of 24 or a minute of 60, is never quiet and raises no error.
  const Case cases[] = {
      {"22:00-07:00", 23, 30, true},
      {"22:00-07:00", 6, 59, true},
      {"22:00-07:00", 7, 0, false},
      {"22:00-07:00", 22, 0, true},
      {"22:00-07:00", 12, 0, false},
      {"09:00-17:00", 9, 0, true},
      {"09:00-17:00", 17, 0, false},
      {"10:00-10:00", 10, 0, false},
      {"22:00", 23, 0, false},
      {"22:00-07:00-08:00", 23, 0, false},
      {"22-07", 23, 0, false},
      {"22:00:00-07:00", 23, 0, false},
      // Blanks around either time and a leading plus sign are accepted; blanks inside are not.
      {" 22:00 - 07:00 ", 23, 0, true},
      {"22:00\t-07:00", 6, 0, true},
      {"+22:00-+07:00", 23, 0, true},
      {"22 :00-07:00", 23, 0, false},
      {"22: 00-07:00", 23, 0, false},
      {"-22:00-07:00", 23, 0, false},
      {"24:00-07:00", 23, 0, false},
      {"22:60-07:00", 23, 0, false},
  };
  for (const auto& c : cases) {
    // The function takes the minute of the day, so 23:30 is passed as 23 * 60 + 30 = 1410.
    EXPECT_EQ(quiet_hours_cover(c.range, c.hour * 60 + c.minute), c.quiet)
        << c.range << " at " << c.hour << ":" << c.minute;
  }
}

}  // namespace
}  // namespace velmiros::types
