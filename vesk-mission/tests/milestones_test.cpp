// Mission and milestone progress and milestone review readiness over small feature and
// assertion lists.
#include "vesk/mission/milestones.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk::mission {
namespace {

// Fills only the four fields that progress and review planning are tested on, leaving the others
// at their defaults. The milestone stays optional, so a test can tell an absent milestone from a
// blank one.
Feature feature(std::string id, FeatureStatus status, std::optional<std::string> milestone,
                std::vector<std::string> fulfills = {}) {
  Feature f;
  f.feature_id = std::move(id);
  f.status = status;
  f.milestone = std::move(milestone);
  f.fulfills = std::move(fulfills);
  return f;
}

Assertion assertion(std::string id, AssertionState state, std::optional<std::string> milestone) {
  Assertion a;
  a.assertion_id = std::move(id);
  a.state = state;
  a.milestone = std::move(milestone);
  return a;
}

using FS = FeatureStatus;
using AS = AssertionState;

// Milestone keys are trimmed before grouping, so "m1" and " m1 " share a group, while a blank or
// absent milestone goes under "(none)". The cancelled feature b drops out of the totals: four
// features go in, but features_total is 3. The rolled back one still counts as unfinished work.
TEST(MilestonesTest, ProgressCountsPerTrimmedKeyAndOverall) {
  const std::vector<Feature> features = {
      feature("a", FS::Completed, "m1"), feature("b", FS::Cancelled, " m1 "),
      feature("c", FS::RolledBack, "   "), feature("d", FS::InProgress, std::nullopt)};
  const std::vector<Assertion> assertions = {assertion("x", AS::Passed, "m1")};
  const MissionProgress p = mission_progress(features, assertions);
  // The overall percentage pools features and assertions: (1 completed + 1 passed) / (3 + 1) gives
  // 50. The "(none)" group has 0 of 2 and so 0. Keys appear in alphabetical order because the JSON
  // library sorts them on dump. The third piece needs its own raw string delimiter, since "(none)"
  // followed by a quote would otherwise end the literal.
  EXPECT_EQ(mission_progress_json(p).dump(),
            R"({"assertions_passed":1,"assertions_total":1,"features_completed":1,)"
            R"("features_total":3,"milestones":[{"assertions_passed":0,"assertions_total":0,)"
            R"j("features_completed":0,"features_total":2,"milestone":"(none)","outcome_pct":0},)j"
            R"({"assertions_passed":1,"assertions_total":1,"features_completed":1,)"
            R"("features_total":1,"milestone":"m1","outcome_pct":100}],"outcome_pct":50})");
  // With nothing to count, the outcome is 100, not a division by zero.
  EXPECT_EQ(mission_progress({}, {}).outcome_pct, 100);
  // One finished feature out of three is 33.3 percent, held as the whole number 33.
  EXPECT_EQ(milestone_progress("m",
                               {feature("a", FS::Completed, "m"), feature("b", FS::Pending, "m"),
                                feature("c", FS::Pending, "m")},
                               {})
                .outcome_pct,
            33);
}

TEST(MilestonesTest, ReviewPlanReadinessAndCoverage) {
  struct Case {
    const char* name;
    std::vector<Feature> features;
    std::vector<Assertion> assertions;
    // An empty list differs from none: the milestone is ready, but no feature is covered.
    std::optional<std::vector<std::string>> covered;  // none: not ready
  };
  // A plan needs at least one assertion in the milestone and no unsettled feature there. In the
  // last case, b is listed twice but covered once, a is covered because it was cancelled although
  // it fulfils nothing, and c is left out because its assertion belongs to N. The ids come back
  // sorted, whatever the input order.
  const std::vector<Case> cases = {
      {"no assertion", {feature("a", FS::Completed, "M")}, {}, std::nullopt},
      {"pending feature",
       {feature("a", FS::Completed, "M"), feature("b", FS::Pending, "M")},
       {assertion("x", AS::Pending, "M")},
       std::nullopt},
      {"trailing space is another milestone",
       {feature("a", FS::Pending, "M ")},
       {assertion("x", AS::Pending, "M")},
       std::nullopt},
      {"nothing fulfilled",
       {feature("a", FS::Completed, "M")},
       {assertion("x", AS::Pending, "M")},
       std::vector<std::string>{}},
      {"fulfils and settled features covered once",
       {feature("b", FS::Completed, "M", {"x"}), feature("b", FS::Completed, "M", {"x"}),
        feature("a", FS::Cancelled, "M"), feature("c", FS::Completed, "M", {"other"})},
       {assertion("x", AS::Pending, "M"), assertion("other", AS::Pending, "N")},
       std::vector<std::string>{"a", "b"}},
  };
  for (const auto& c : cases) {
    auto plan = milestone_review_plan("M", c.features, c.assertions);
    // Stopping here on a mismatch guarantees that the covered list holds a value whenever the plan
    // does, which the dereference below relies on.
    ASSERT_EQ(plan.has_value(), c.covered.has_value()) << c.name;
    if (plan) {
      EXPECT_EQ(plan->feature_ids, *c.covered) << c.name;
    }
  }
  // Assertion ids, unlike feature ids, are not merged: two records with the same id both stay in
  // the plan, whether pending or failed.
  auto repeated =
      milestone_review_plan("M", {feature("a", FS::Completed, "M")},
                            {assertion("x", AS::Pending, "M"), assertion("x", AS::Failed, "M")});
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->assertion_ids, (std::vector<std::string>{"x", "x"}));
}

}  // namespace
}  // namespace vesk::mission
