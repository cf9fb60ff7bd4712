/*
 * Builds one readiness value and compares its whole JSON text, so a renamed key, a changed enum
 * word or a dropped null fails the test.
 */
#include "velmiros/api/repo_intelligence_readiness.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::api {
namespace {

TEST(RepoIntelligenceReadiness, WritesFiveKeysAndNullReasons) {
  // The strict decision comes before the balanced one here. Both have the same type, so swapping
  // them would still compile.
  RepoIntelligenceReadiness readiness{ContextFreshness::stale, true,
                                      ImpactDecision::block_until_fresh,
                                      ImpactDecision::require_impact_first,
                                      {2, {{"repo_map", std::nullopt}, {"impact", "stale index"}}}};
  // The expected keys stand in alphabetical order, not in the order of the initializer.
  EXPECT_EQ(repo_intelligence_readiness_json(readiness).dump(),
            R"({"context_freshness":"stale","impact_decision_balanced":"require_impact_first",)"
            R"("impact_decision_strict":"block_until_fresh","recommended_next_tools":)"
            R"({"schema_version":2,"steps":[{"reason":null,"tool":"repo_map"},)"
            R"({"reason":"stale index","tool":"impact"}]},"repo_intelligence_ready":true})");
}

}  // namespace
}  // namespace velmiros::api
