// The cron schedule, action and delivery records: object and array forms, every error text,
// places in job-file text, the instant, and writing that reads back.
#include "velmiros/types/events/cron_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

template <typename Reader>
auto read_text(Reader reader, std::string_view json) {
  auto value = parse_json(json);
  EXPECT_TRUE(value) << json;
  return reader(*value);
}

std::expected<CronSchedule, ReadError> schedule(std::string_view json) {
  return read_text([](const Value& v) { return read_cron_schedule(v); }, json);
}
std::expected<CronAction, ReadError> action(std::string_view json) {
  return read_text([](const Value& v) { return read_cron_action(v); }, json);
}
std::expected<CronDelivery, ReadError> delivery(std::string_view json) {
  return read_text([](const Value& v) { return read_cron_delivery(v); }, json);
}

base::TimePoint utc(int y, unsigned m, unsigned d, int h, int min, int s) {
  using namespace std::chrono;
  return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(h) + minutes(min) + seconds(s);
}

TEST(CronSchedule, Forms) {
  using S = CronSchedule;
  struct Case {
    std::string_view json;
    CronSchedule expected;
  };
  const Case cases[] = {
      {R"({"kind": "every", "every_secs": 60})", S{S::Every{60}}},
      {R"({"every_secs": 60, "kind": "every", "note": 1})", S{S::Every{60}}},
      {R"(["every", 60])", S{S::Every{60}}},
      {R"({"kind": "every", "every_secs": 0})", S{S::Every{0}}},
      {R"({"kind": "cron", "expr": "0 9 * * *"})", S{S::Cron{"0 9 * * *", {}}}},
      {R"({"kind": "cron", "expr": "x", "tz": null})", S{S::Cron{"x", {}}}},
      {R"(["cron", "0 9 * * *", "Europe/Paris"])", S{S::Cron{"0 9 * * *", "Europe/Paris"}}},
      {R"({"kind": "at", "at": "2025-01-31 09:00:00+02:00"})", S{S::At{utc(2025, 1, 31, 7, 0, 0)}}},
  };
  for (const auto& c : cases) {
    auto r = schedule(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(CronSchedule, Errors) {
  struct Case {
    std::string_view json, message;
  };
  const Case cases[] = {
      {R"({"kind": "every"})", "missing field `every_secs`"},
      {R"({"every_secs": 5})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind": "Every", "every_secs": 5})",
       "unknown variant `Every`, expected one of `at`, `every`, `cron`"},
      {R"({"kind": 5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind": "every", "every_secs": 5, "kind": "every"})", "duplicate field `kind`"},
      {R"({"kind": "every", "every_secs": 5, "every_secs": 6})", "duplicate field `every_secs`"},
      {R"(["cron", "0 9 * * *"])",
       "invalid length 1, expected struct variant CronSchedule::Cron with 2 elements"},
      {R"(["every"])",
       "invalid length 0, expected struct variant CronSchedule::Every with 1 element"},
      {R"(["every", 1, 2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind": "at", "at": "2025-01-31"})", "premature end of input"},
      {R"({"kind": "at", "at": 5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"kind": "every", "every_secs": -5})", "invalid value: integer `-5`, expected u64"},
      {R"({"kind": "every", "every_secs": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind": "every", "every_secs": "60"})", "invalid type: string \"60\", expected u64"},
      {R"("every")",
       "invalid type: string \"every\", expected internally tagged enum CronSchedule"},
  };
  for (const auto& c : cases) {
    auto r = schedule(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(CronSchedule, JobFileErrorsCarryTheirPlace) {
  auto r = schedule("{\n  \"kind\": \"every\",\n  \"every_secs\": -1\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().json_text(), "invalid value: integer `-1`, expected u64 at line 3 column 18");
}

TEST(CronAction, Forms) {
  using A = CronAction;
  struct Case {
    std::string_view json;
    CronAction expected;
  };
  A::VeskRun path_only{"flows/daily.vesk"};
  A::WorkspaceAction build{"build"};
  A::VeskRun full{"p", "/w", "/bin/vesk", 30, true, nlohmann::json{{"a", 1}}};
  const Case cases[] = {
      {R"({"kind": "system_event", "text": "tick"})", A{A::SystemEvent{"tick"}}},
      {R"({"kind": "agent_turn", "message": "hi"})", A{A::AgentTurn{"hi", {}, {}}}},
      {R"(["agent_turn", "hi", "gpt-4o", 30])", A{A::AgentTurn{"hi", "gpt-4o", 30}}},
      {R"(["agent_turn", "hi", null, null])", A{A::AgentTurn{"hi", {}, {}}}},
      {R"({"kind": "workflow_run", "workflow_id": "w", "input": "x"})",
       A{A::WorkflowRun{"w", "x", {}}}},
      {R"({"kind": "vesk_run", "program_path": "flows/daily.vesk"})", A{path_only}},
      {R"(["vesk_run", "flows/daily.vesk"])", A{path_only}},
      {R"(["vesk_run", "p", "/w", "/bin/vesk", 30, true, {"a": 1}])", A{full}},
      {R"(["workspace_action", "build"])", A{build}},
      {R"({"kind": "workspace_action", "action_name": "t", "args": ["-v"], "env": {"K": "V"},
          "mode": "daemon", "timeout_secs": 5})",
       A{A::WorkspaceAction{"t", {"-v"}, {{"K", "V"}}, "daemon", 5}}},
      {R"({"kind": "learning_aggregate"})", A{A::LearningAggregate{false}}},
      {R"(["learning_aggregate", true])", A{A::LearningAggregate{true}}},
  };
  for (const auto& c : cases) {
    auto r = action(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(CronAction, Errors) {
  struct Case {
    std::string_view json, message;
  };
  const Case cases[] = {
      {R"(["agent_turn", "hi"])",
       "invalid length 1, expected struct variant CronAction::AgentTurn with 3 elements"},
      {R"(["workflow_run"])",
       "invalid length 0, expected struct variant CronAction::WorkflowRun with 3 elements"},
      {R"(["vesk_run"])",
       "invalid length 0, expected struct variant CronAction::VeskRun with 6 elements"},
      {R"(["workspace_action"])",
       "invalid length 0, expected struct variant CronAction::WorkspaceAction with 5 elements"},
      {R"(["system_event"])",
       "invalid length 0, expected struct variant CronAction::SystemEvent with 1 element"},
      {R"(["learning_aggregate", true, 1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["vesk_run", "p", null, null, null, false, null, 7])",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"kind": "workspace_action", "action_name": "a", "args": null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"kind": "workspace_action", "action_name": "a", "env": {"K": 1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind": "agent_turn", "message": "m", "timeout_secs": -5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"kind": "agent_turn", "message": "m", "timeout_secs": 30.5})",
       "invalid type: floating point `30.5`, expected u64"},
      {R"({"kind": "agent_turn", "message": "m", "timeout_secs": "30"})",
       "invalid type: string \"30\", expected u64"},
      {R"({"kind": "vesk_run", "program_path": "p", "json_output": null})",
       "invalid type: unit value, expected a boolean"},
      {R"({"kind": "agent_turn"})", "missing field `message`"},
      {R"({"kind": "reboot"})",
       "unknown variant `reboot`, expected one of `system_event`, `agent_turn`, `workflow_run`, "
       "`vesk_run`, `workspace_action`, `learning_aggregate`"},
  };
  for (const auto& c : cases) {
    auto r = action(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(CronDelivery, FormsAndErrors) {
  using D = CronDelivery;
  auto none = delivery(R"({"kind": "none", "url": "http://x"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, D{D::None{}});
  auto channel = delivery(R"(["channel", "telegram", "42"])");
  ASSERT_TRUE(channel);
  EXPECT_EQ(*channel, (D{D::Channel{"telegram", "42"}}));
  auto last = delivery(R"(["last_channel"])");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, D{D::LastChannel{}});

  struct Case {
    std::string_view json, message;
  };
  const Case cases[] = {
      {R"({"kind": "channel", "channel": "slack"})", "missing field `to`"},
      {R"(["none", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["channel", "slack"])",
       "invalid length 1, expected struct variant CronDelivery::Channel with 2 elements"},
      {R"(["webhook"])",
       "invalid length 0, expected struct variant CronDelivery::Webhook with 1 element"},
      {R"("none")", "invalid type: string \"none\", expected internally tagged enum CronDelivery"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum CronDelivery"},
      {R"(null)", "invalid type: unit value, expected internally tagged enum CronDelivery"},
  };
  for (const auto& c : cases) {
    auto r = delivery(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(CronInstant, Texts) {
  struct Case {
    std::string_view text;
    std::optional<base::TimePoint> at;
    std::string_view error;
  };
  const Case cases[] = {
      {"2025-01-31T07:00:00Z", utc(2025, 1, 31, 7, 0, 0), ""},
      {"2025-01-31t07:00:00z", utc(2025, 1, 31, 7, 0, 0), ""},
      {"2025-01-31 09:00:00+02:00", utc(2025, 1, 31, 7, 0, 0), ""},
      {"2025-01-31T00:30:00-01:30", utc(2025, 1, 31, 2, 0, 0), ""},
      {"2025-01-31T07:00:00 UTC", utc(2025, 1, 31, 7, 0, 0), ""},
      {"2025-01-31T07:00:00utc  ", utc(2025, 1, 31, 7, 0, 0), ""},
      {"2025-01-31T07:00:00.25Z", utc(2025, 1, 31, 7, 0, 0) + std::chrono::milliseconds(250), ""},
      {"2025-01-31", {}, "premature end of input"},
      {"2025-01-31T07:00:00", {}, "premature end of input"},
      {"2025/01/31T07:00:00Z", {}, "input contains invalid characters"},
      {"2025-01-31T07:00:00Z x", {}, "trailing input"},
      {"2025-02-30T07:00:00Z", {}, "input is out of range"},
      {"2025-01-31T24:00:00Z", {}, "input is out of range"},
      {"2025-01-31T07:00:00+25:00", {}, "input is out of range"},
      {"9999-01-01T00:00:00Z", {}, "input is out of range"},
  };
  for (const auto& c : cases) {
    auto r = parse_cron_instant(c.text);
    if (c.at) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.at) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(CronRecords, WrittenFormsReadBack) {
  using S = CronSchedule;
  using A = CronAction;
  using D = CronDelivery;
  EXPECT_EQ(write_cron_schedule(S{S::Cron{"0 9 * * *", {}}}).dump(),
            R"({"kind":"cron","expr":"0 9 * * *","tz":null})");
  EXPECT_EQ(write_cron_schedule(S{S::At{utc(2025, 1, 31, 7, 0, 0)}}).dump(),
            R"({"kind":"at","at":"2025-01-31T07:00:00Z"})");
  EXPECT_EQ(write_cron_delivery(D{D::LastChannel{}}).dump(), R"({"kind":"last_channel"})");
  EXPECT_EQ(write_cron_action(A{A::WorkspaceAction{"a"}}).dump(),
            R"({"kind":"workspace_action","action_name":"a","args":[],"env":{},"mode":null,)"
            R"("timeout_secs":null})");

  const std::vector<CronSchedule> schedules{
      S{S::At{utc(2030, 6, 1, 12, 0, 0) + std::chrono::microseconds(1500)}}, S{S::Every{3600}},
      S{S::Cron{"*/5 * * * *", "UTC"}}};
  for (const auto& s : schedules) {
    auto back = read_cron_schedule(nlohmann::json::parse(write_cron_schedule(s).dump()));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
  }
  const std::vector<CronAction> actions{
      A{A::SystemEvent{"t"}},
      A{A::AgentTurn{"m", {}, 5}},
      A{A::WorkflowRun{"w", {}, {}}},
      A{A::VeskRun{"p", "/w", {}, 9, true, nlohmann::json::array({1, "x"})}},
      A{A::WorkspaceAction{"a", {"x", "y"}, {{"K", "V"}}, "oneshot", {}}},
      A{A::LearningAggregate{true}}};
  for (const auto& a : actions) {
    auto back = read_cron_action(nlohmann::json::parse(write_cron_action(a).dump()));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, a);
  }
  const std::vector<CronDelivery> deliveries{D{D::None{}}, D{D::Channel{"c", "t"}},
                                             D{D::LastChannel{}}, D{D::Webhook{"http://x"}}};
  for (const auto& d : deliveries) {
    auto back = read_cron_delivery(nlohmann::json::parse(write_cron_delivery(d).dump()));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace velmiros::types
