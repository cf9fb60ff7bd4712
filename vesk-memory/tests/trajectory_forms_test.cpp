// A trajectory step as replies carry it: every member present but the two free-form ones, in
// field order as text and in key order as a value, with floats that are not finite as null.
#include "vesk/memory/trajectory_forms.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"

namespace vesk::memory {
namespace {

// Follows one trajectory step through its two JSON writers, first with only the plain members set
// and then with vitals, freshness and frame variables added to the same object. The first half
// pins the exact text and checks it against the value form. The second half depends on what the
// first left in the step. The outcome names are checked last, on their own.
TEST(TrajectoryForms, StepsVitalsAndOutcomesHaveTheirReplyForms) {
  TrajectoryStep step;
  step.step_id = "step_0";
  step.timestamp_ms = -5;
  step.adapter = "builtin";
  step.operation = "shell_exec";
  step.duration_ms = 12;
  step.success = true;
  const std::string text = trajectory_step_json_text(step);
  EXPECT_EQ(text,
            R"({"step_id":"step_0","timestamp_ms":-5,"adapter":"builtin","operation":"shell_exec",)"
            R"("inputs_preview":null,"outputs_preview":null,"duration_ms":12,"success":true,)"
            R"("error":null,"vitals":null,"freshness_at_step":null})");
  const auto value = trajectory_step_to_json_value(step);
  // Eleven keys are the ones in the text above: unset optional members count because they are
  // written as null, while frame_vars and tool_telemetry are left out.
  EXPECT_EQ(value.size(), 11u);
  EXPECT_EQ(value.begin().key(), "adapter");
  // Comparing parsed objects ignores key order, so the two forms may differ in order but not in
  // content.
  EXPECT_EQ(nlohmann::json::parse(text), value);

  // The values are given by position, so reordering the members of CognitiveVitals would change
  // what is tested here.
  step.vitals = CognitiveVitals{velmiros::types::VitalsGate::Warn,
                                "reasoning:0.5",
                                0.7f,
                                -1.25f,
                                std::numeric_limits<float>::infinity(),
                                7};
  step.freshness_at_step = ContextFreshness::Stale;
  step.frame_vars = velmiros::document::from_json(nlohmann::json{{"k", 1}});
  const auto full = trajectory_step_to_json_value(step);
  // Widening 0.7f straight to double gives about 0.69999999, which would not equal the 0.7
  // expected here.
  EXPECT_EQ(full["vitals"], (nlohmann::json{{"gate", "warn"},
                                            {"phase", "reasoning:0.5"},
                                            {"trust", 0.7},
                                            {"mean_logprob", -1.25},
                                            {"entropy", nullptr},
                                            {"sample_tokens", 7}}));
  EXPECT_EQ(full["freshness_at_step"], "stale");
  EXPECT_EQ(full["frame_vars"], (nlohmann::json{{"k", 1}}));
  EXPECT_FALSE(full.contains("tool_telemetry"));
  // With tool_telemetry unset, frame_vars is the last member written.
  EXPECT_TRUE(trajectory_step_json_text(step).ends_with(R"("frame_vars":{"k":1}})"));
  // A single-precision figure keeps its own shortest text.
  EXPECT_NE(trajectory_step_json_text(step).find(R"("trust":0.7,)"), std::string::npos);
  EXPECT_TRUE(cognitive_vitals_to_json_value(std::nullopt).is_null());

  EXPECT_EQ(trajectory_outcome_json_text(TrajectoryOutcome::PartialSuccess),
            R"("partial_success")");
  EXPECT_EQ(trajectory_outcome_json_text(TrajectoryOutcome::Aborted), R"("aborted")");
}

}  // namespace
}  // namespace vesk::memory
