// The repository-context assessment and the VESK policy sentence of the prompt.
#include "velmiros/runtime/mcp/vesk_context_policy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

// Gives the same tool rows to the freshness assessment, the planner hints and the policy text, and
// checks that the three agree on whether repo intelligence is ready. The rows imitate tools of one
// server called code. A second test reads the JSON form, where the decisions appear as snake-case
// texts.
McpToolRow tool(std::string name, std::string description = "") {
  return {"code", "mcp_code_" + name, "[MCP:code] " + description};
}

TEST(VeskContextPolicy, OnlyAFullProfileCountsAsReady) {
  struct Case {
    const char* what;
    std::vector<McpToolRow> rows;
    bool ready;
  };
  // The last two cases differ only by the impact tool, so that row alone turns the verdict from
  // not ready to ready.
  const Case cases[] = {
      {"no connections", {}, false},
      {"query and context without impact", {tool("search_query"), tool("symbol_context")}, false},
      {"query, context and impact",
       {tool("search_query"), tool("symbol_context"), tool("impact", "Blast radius of a change")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto assessment = assess_context_freshness(c.rows);
    EXPECT_EQ(assessment.repo_intelligence_ready, c.ready);
    EXPECT_EQ(assessment.context_freshness, RepoContextFreshness::Unknown);
    EXPECT_EQ(assessment.impact_decision_strict, ImpactDecision::RequireImpactFirst);
    // Only the balanced decision follows readiness: with no connections it is AllowExecute, with
    // the full set RequireImpactFirst. The strict one asks for impact first in each case.
    EXPECT_EQ(assessment.impact_decision_balanced,
              c.ready ? ImpactDecision::RequireImpactFirst : ImpactDecision::AllowExecute);
    // The planner hears the same verdict; freshness is never known when it plans.
    EXPECT_EQ(planner_context_hints_json(planner_context_hints_for_turn(c.rows)),
              std::string("{\"repo_intelligence_mcp_ready\":") + (c.ready ? "true" : "false") +
                  ",\"context_freshness\":\"unknown\",\"freshness_known_at_plan_time\":false}");
    EXPECT_TRUE(vesk_context_policy_lines(c.rows).starts_with(
        c.ready ? "VESK policy: repo-intelligence MCP looks ready; prefer validate \u2192 compile"
                : "VESK policy: context freshness is uncertain and no full repo-intelligence"));
  }
}

TEST(VeskContextPolicy, JsonFormCarriesDecisionsAsTexts) {
  const auto json = context_freshness_assessment_json(assess_context_freshness({}));
  EXPECT_EQ(json["context_freshness"], "unknown");
  EXPECT_EQ(json["repo_intelligence_ready"], false);
  EXPECT_EQ(json["impact_decision_balanced"], "allow_execute");
  EXPECT_EQ(json["impact_decision_strict"], "require_impact_first");
  // The steps are recommended even though no tool is connected. The size is asserted before
  // steps[3] is read, because indexing a const json array past its end is undefined.
  const auto& steps = json["recommended_next_tools"]["steps"];
  EXPECT_EQ(json["recommended_next_tools"]["schema_version"], 1);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0],
            nlohmann::json({{"reason", "Strict check after edits"}, {"tool", "vesk_validate"}}));
  EXPECT_EQ(steps[3]["tool"], "vesk_run");
  EXPECT_EQ(steps[3]["reason"], "Execute only after validation + impact awareness");
}

}  // namespace
}  // namespace velmiros::runtime
