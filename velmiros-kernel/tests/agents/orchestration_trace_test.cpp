// Orchestration trace records: forms, cost summaries and the cut of the first input.
#include "velmiros/kernel/agents/orchestration_trace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace velmiros::kernel {
namespace {

using T = TraceEventType;
// Checks how orchestration trace events are rendered as JSON and as text, how the completions of a
// trace are summed, and how a long first input is shortened. The tests share two fixed agent ids,
// whose text order, kA before kB, matters for the order of the summary, and a helper that builds
// whole events from a trace id, an agent and an event kind.
const base::Uuid kA = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid kB = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");

// Everything but the arguments is fixed: kA is the orchestrator, there is no parent, and the
// constant timestamp lets the JSON be compared as exact text.
OrchestrationTraceEvent record(std::string trace, base::Uuid agent, T kind) {
  return {std::move(trace),
          kA,
          agent,
          std::nullopt,
          std::move(kind),
          *base::parse_rfc3339("2026-01-01T00:00:00Z"),
          {}};
}

TEST(OrchestrationTrace, JsonAndTextForms) {
  // The empty follow-up list is left out of the JSON, while the missing parent is written as null.
  // The text form further down prints the empty list.
  auto json = orchestration_trace_json(record("t1", kA, {T::PlanStarted{2, 0.5f, {"r1"}, {}}}));
  EXPECT_EQ(json.dump(),
            "{\"trace_id\":\"t1\",\"orchestrator_id\":\"aaaaaaaa-0000-4000-8000-000000000001\","
            "\"agent_id\":\"aaaaaaaa-0000-4000-8000-000000000001\",\"parent_agent_id\":null,"
            "\"event_type\":{\"type\":\"plan_started\",\"step_count\":2,\"confidence\":0.5,"
            "\"reasoning_step_ids\":[\"r1\"]},\"timestamp\":\"2026-01-01T00:00:00Z\","
            "\"metadata\":{}}");
  EXPECT_EQ(trace_event_type_json({T::PlanStarted{1, 1.0f, {}, {"ask"}}})["planner_follow_ups"],
            nlohmann::ordered_json::array({"ask"}));
  // JSON has no NaN, so such a cost becomes null.
  EXPECT_TRUE(trace_event_type_json({T::AgentCompleted{1, 2, 3, 4, NAN}})["cost_usd"].is_null());
  // The planner's confidence is a float: 0.9 stays 0.9, not the double nearest that float.
  EXPECT_EQ(trace_event_type_json({T::PlanStarted{1, 0.9f, {}, {}}})["confidence"].dump(), "0.9");

  EXPECT_EQ(trace_event_type_text({T::PlanReasoningReentry{"s1"}}),
            "PlanReasoningReentry { step_id: \"s1\" }");
  EXPECT_EQ(trace_event_type_text({T::PlanStarted{2, 1.0f, {}, {}}}),
            "PlanStarted { step_count: 2, confidence: 1.0, reasoning_step_ids: [], "
            "planner_follow_ups: [] }");
  EXPECT_EQ(trace_event_type_text({T::OrchestrationComplete{5, 0.25, 7, {kB}}}),
            "OrchestrationComplete { total_tokens: 5, total_cost_usd: 0.25, total_duration_ms: 7, "
            "agents_used: [AgentId(bbbbbbbb-0000-4000-8000-000000000002)] }");
}

TEST(OrchestrationTrace, CostSummaryAddsTheCompletionsOfOneTrace) {
  std::vector<OrchestrationTraceEvent> records{
      record("t", kB, {T::AgentCompleted{10, 100, 20, 50, 0.5}}),
      record("t", kA, {T::AgentCompleted{10, 10, 2, 5, 0.25}}),
      record("t", kA, {T::AgentDelegated{kB, "task"}}),
      record("other", kA, {T::AgentCompleted{10, 999, 999, 999, 9}}),
  };
  auto summary = trace_cost_summary(records, "t");
  ASSERT_TRUE(summary);
  // 100 + 20 + 10 + 2 = 132: the delegation adds nothing and the other trace is left out. The
  // durations give 50 + 5 = 55.
  EXPECT_EQ(summary->total_tokens, 132u);
  EXPECT_DOUBLE_EQ(summary->total_cost_usd, 0.75);
  EXPECT_EQ(summary->total_duration_ms, 55u);
  ASSERT_EQ(summary->by_agent.size(), 2u);
  EXPECT_EQ(summary->by_agent[0].agent_id, kA);  // ascending by id text
  EXPECT_FALSE(trace_cost_summary(records, "missing"));
}

TEST(OrchestrationTrace, InitialInputIsCutAtACharacterBoundary) {
  EXPECT_EQ(trace_initial_input(std::string(500, 'a')), std::string(500, 'a'));
  // The last character takes two bytes, making 501. A cut at 500 would split it, so it is dropped
  // whole and 499 bytes remain; exactly 500 stay uncut.
  EXPECT_EQ(trace_initial_input(std::string(499, 'a') + "\xC3\xA9"), std::string(499, 'a'));
}

}  // namespace
}  // namespace velmiros::kernel
