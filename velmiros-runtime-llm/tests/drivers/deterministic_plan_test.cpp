// Reading the native planner's plan and its steps from parsed values.
#include "velmiros/runtime/drivers/deterministic_plan.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

using nlohmann::json;

TEST(DeterministicPlanReading, StepsByKeyOrderOrPositionWithTheirDefaults) {
  struct Case {
    std::string_view value;
    std::string_view expected;  // "ok" or the error
  };
  const Case cases[] = {
      {R"(["s1","shell"])", "ok"},
      {R"(["s1"])", "invalid length 1, expected struct PlanStep with 8 elements"},
      {R"([])", "invalid length 0, expected struct PlanStep with 8 elements"},
      {R"(["s1","t",null,[],"abort",null,false,null,9])",
       "invalid length 9, expected fewer elements in array"},
      {R"({"tool":"t"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"s","tool":"t","depends_on":null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"id":"s","tool":"t","on_error":null})",
       "invalid type: unit value, expected string or map"},
      {R"({"id":"s","tool":"t","on_error":"retry"})",
       "unknown variant `retry`, expected one of `retry_once`, `local_patch`, `abort`"},
      {R"({"id":"s","tool":"t","on_error":{"local_patch":null}})", "ok"},
      {R"({"id":"s","tool":"t","on_error":{"local_patch":{}}})",
       "invalid type: map, expected unit"},
      {R"({"id":"s","tool":"t","on_error":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"s","tool":5,"depends_on":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"id":"s","tool":"t","args":null,"expected_output_schema":null,"note":1})", "ok"},
      {R"("step")", "invalid type: string \"step\", expected struct PlanStep"},
  };
  for (const auto& c : cases) {
    auto step = deserialize_plan_step(json::parse(c.value));
    EXPECT_EQ(step ? "ok" : step.error().text(), c.expected) << c.value;
  }
  auto minimal = deserialize_plan_step(json::parse(R"(["s1","shell"])"));
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->args.is_null());
  EXPECT_EQ(minimal->on_error, OnErrorPolicy::Abort);
  EXPECT_FALSE(minimal->optional || minimal->idempotency_key || minimal->expected_output_schema);
  EXPECT_EQ(deserialize_plan_step(json::parse(R"({"id":"s","tool":"t","on_error":"retry_once"})"))
                ->on_error,
            OnErrorPolicy::RetryOnce);
}

TEST(DeterministicPlanReading, ThePlanWithGraphWritesAndConfidence) {
  struct Case {
    std::string_view value;
    std::string_view expected;
  };
  const Case cases[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {R"({"steps":null})", "invalid type: unit value, expected a sequence"},
      {R"({"confidence":null})", "invalid type: unit value, expected f32"},
      {R"({"graph_writes":[["semantic"]]})",
       "invalid length 1, expected struct GraphWrite with 4 elements"},
      {R"({"graph_writes":[{"node_type":"semantic","label":"x","fitness_delta":"1"}]})",
       "invalid type: string \"1\", expected f32"},
      {R"([[],[],0.5,[],1])", "invalid length 5, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct DeterministicPlan"},
  };
  for (const auto& c : cases) {
    auto plan = read_deterministic_plan_value(json::parse(c.value));
    EXPECT_EQ(plan ? "ok" : plan.error().text(), c.expected) << c.value;
  }
  auto plan = read_deterministic_plan_value(
      json::parse(R"({"Confidence":9,"confidence":1,"graph_writes":[["semantic","fact"]],)"
                  R"("reasoning_required_at":["s2"],"steps":[{"id":"s1","tool":"t"}]})"));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->confidence, 1.0f);
  ASSERT_EQ(plan->graph_writes.size(), 1u);
  EXPECT_TRUE(plan->graph_writes[0].payload.is_null());
  EXPECT_FALSE(plan->graph_writes[0].fitness_delta);
  EXPECT_EQ(plan->steps[0].id, "s1");
  EXPECT_EQ(plan->reasoning_required_at, std::vector<std::string>{"s2"});
  EXPECT_EQ(*read_deterministic_plan_value(json::array()), DeterministicPlan{});
}

}  // namespace
}  // namespace velmiros::runtime
