// How far an agent can trust its picture of the user's repository before it runs VESK code:
// whether the connected MCP tools give a full repository-intelligence profile (query, context
// and impact), what that means for running a program, and the one-line policy the prompt
// carries. Computed from the tools of the live connections each time; nothing is kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/drivers/native_infer_request.hpp"
#include "velmiros/runtime/mcp/mcp_readiness.hpp"
#include "velmiros/runtime/vesk_mcp/recommended_next_tools.hpp"

namespace velmiros::runtime {

enum class RepoContextFreshness { Fresh, Stale, Unknown };
enum class ImpactDecision { AllowExecute, RequireImpactFirst, BlockUntilFresh };

struct ContextFreshnessAssessment {
  RepoContextFreshness context_freshness = RepoContextFreshness::Unknown;
  bool repo_intelligence_ready = false;
  ImpactDecision impact_decision_strict = ImpactDecision::RequireImpactFirst;
  ImpactDecision impact_decision_balanced = ImpactDecision::AllowExecute;
  RecommendedNextTools recommended_next_tools;
};

// "fresh", "stale", "unknown"; "allow_execute", "require_impact_first", "block_until_fresh".
std::string_view repo_context_freshness_name(RepoContextFreshness freshness);
std::string_view impact_decision_name(ImpactDecision decision);

// The assessment of the tools of every connection together (no freshness signal is collected,
// so the freshness is always unknown).
ContextFreshnessAssessment assess_context_freshness(const std::vector<McpToolRow>& rows);
// {context_freshness, impact_decision_balanced, impact_decision_strict,
//  recommended_next_tools: {schema_version: 1, steps: [{reason, tool}...]},
//  repo_intelligence_ready}
nlohmann::json context_freshness_assessment_json(const ContextFreshnessAssessment& assessment);
// The "VESK policy: ..." sentence for the prompt.
std::string vesk_context_policy_lines(const std::vector<McpToolRow>& rows);
// What the planner is told of the same assessment: whether the repository-intelligence tools
// are ready and the freshness label; freshness is never known when the plan is made, and
// whether impact was considered is left out.
PlannerContextHints planner_context_hints_for_turn(const std::vector<McpToolRow>& rows);

// The agent-language tools in the order they are meant to be used, each with its one-line
// hint: check strictly, compile, compare with the previous compiled form, then run.
std::vector<std::pair<std::string, std::string>> vesk_tool_chain_hints();

}  // namespace velmiros::runtime
