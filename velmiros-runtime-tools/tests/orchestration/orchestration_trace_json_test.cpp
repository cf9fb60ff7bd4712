// Trace entries as tools write them: every key in ascending order, the kinds' fields, absent
// parents and numbers that are not finite as null, and the fraction digits of the time.
#include "velmiros/runtime/orchestration/orchestration_trace_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using T = TraceEventType;
const base::Uuid kA = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid kB = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");

std::string written(const T& kind, std::optional<base::Uuid> parent = std::nullopt,
                    std::string_view time = "2026-01-01T00:00:00Z") {
  auto entry = orchestration_trace_entry("t1", kA, kB, parent, kind, *base::parse_rfc3339(time),
                                         nlohmann::json::object());
  return serialize_orchestration_trace_entry(entry).dump();
}

TEST(OrchestrationTraceJsonTest, EntryKeysAndKindsSerialiseInAscendingOrder) {
  EXPECT_EQ(written({T::AgentDelegated{kA, "write it"}}),
            "{\"agent_id\":\"bbbbbbbb-0000-4000-8000-000000000002\","
            "\"event_type\":{\"target_agent\":\"aaaaaaaa-0000-4000-8000-000000000001\","
            "\"task\":\"write it\",\"type\":\"agent_delegated\"},"
            "\"metadata\":{},\"orchestrator_id\":\"aaaaaaaa-0000-4000-8000-000000000001\","
            "\"parent_agent_id\":null,\"timestamp\":\"2026-01-01T00:00:00Z\",\"trace_id\":\"t1\"}");
  EXPECT_NE(written({T::PlanFallback{"r"}}, kA)
                .find("\"parent_agent_id\":\"aaaaaaaa-0000-4000-8000-000000000001\""),
            std::string::npos);
}

TEST(OrchestrationTraceJsonTest, KindFieldsAndValues) {
  struct Case {
    T kind;
    std::string event_type;
  };
  const std::vector<Case> cases{
      {{T::PlanStarted{2, 0.7f, {"r1"}, {}}},
       R"({"confidence":0.7,"reasoning_step_ids":["r1"],"step_count":2,"type":"plan_started"})"},
      {{T::PlanStarted{1, 1.0f, {}, {"ask"}}},
       R"({"confidence":1.0,"planner_follow_ups":["ask"],"reasoning_step_ids":[],"step_count":1,"type":"plan_started"})"},
      {{T::AgentCompleted{1, 2, 3, 4, NAN}},
       R"({"cost_usd":null,"duration_ms":4,"result_size":1,"tokens_in":2,"tokens_out":3,"type":"agent_completed"})"},
      {{T::OrchestrationComplete{5, INFINITY, 7, {kB}}},
       R"({"agents_used":["bbbbbbbb-0000-4000-8000-000000000002"],"total_cost_usd":null,"total_duration_ms":7,"total_tokens":5,"type":"orchestration_complete"})"},
      {{T::PlanLocalPatch{"s1", 3}},
       R"({"replan_attempt":3,"step_id":"s1","type":"plan_local_patch"})"},
      {{T::PlanStepFailed{"s2", "file_read", "gone"}},
       R"({"error":"gone","step_id":"s2","tool":"file_read","type":"plan_step_failed"})"},
  };
  for (const auto& c : cases) {
    const auto json = nlohmann::json::parse(written(c.kind));
    EXPECT_EQ(json.at("event_type").dump(), c.event_type);
  }
}

TEST(OrchestrationTraceJsonTest, TimeFractionHasTheFewestExactDigits) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2026-01-01T00:00:00.120Z", "2026-01-01T00:00:00.120Z"},
      {"2026-01-01T00:00:05Z", "2026-01-01T00:00:05Z"},
      {"2026-01-01T00:00:00.000001Z", "2026-01-01T00:00:00.000001Z"},
      {"2026-01-01T00:00:00.000000001Z", "2026-01-01T00:00:00.000000001Z"},
  };
  for (const auto& [time, expected] : cases) {
    const auto json = nlohmann::json::parse(written({T::PlanFallback{"r"}}, std::nullopt, time));
    EXPECT_EQ(json.at("timestamp"), expected) << time;
  }
}

}  // namespace
}  // namespace velmiros::runtime
