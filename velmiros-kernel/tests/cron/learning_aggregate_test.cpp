// The fixed JSON form of the learning-aggregate outcome.
#include "velmiros/kernel/cron/learning_aggregate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::kernel {
namespace {

TEST(LearningAggregateSummary, FixedCompactForm) {
  EXPECT_EQ(learning_aggregate_summary_json({}),
            R"({"agents_processed":0,"patterns_promoted":0,"patterns_demoted":0,)"
            R"("anti_patterns_written":0,"patch_proposals_submitted":0,"agents":[]})");

  LearningAggregateSummary summary{.agents_processed = 2,
                                   .patterns_promoted = 4294967295u,
                                   .agents = {{.agent_id = "a\"1", .skipped = true},
                                              {.agent_id = "b",
                                               .patterns_demoted = 3,
                                               .skipped = true,
                                               .skip_reason = "no trajectories"}}};
  EXPECT_EQ(learning_aggregate_summary_json(summary),
            R"({"agents_processed":2,"patterns_promoted":4294967295,"patterns_demoted":0,)"
            R"("anti_patterns_written":0,"patch_proposals_submitted":0,"agents":[)"
            R"({"agent_id":"a\"1","patterns_promoted":0,"patterns_demoted":0,)"
            R"("anti_patterns_written":0,"patch_proposals_submitted":0,"skipped":true,)"
            R"("skip_reason":null},)"
            R"({"agent_id":"b","patterns_promoted":0,"patterns_demoted":3,)"
            R"("anti_patterns_written":0,"patch_proposals_submitted":0,"skipped":true,)"
            R"("skip_reason":"no trajectories"}]})");
}

TEST(LearningAggregateSummary, TextThatIsNotUtf8FailsInsteadOfThrowing) {
  LearningAggregateSummary summary{.agents = {{.agent_id = "\xff"}}};
  EXPECT_FALSE(learning_aggregate_summary_json(summary));
}

}  // namespace
}  // namespace velmiros::kernel
