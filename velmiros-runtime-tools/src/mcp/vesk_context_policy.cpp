// The repository-context assessment and the VESK policy sentence.
#include "velmiros/runtime/mcp/vesk_context_policy.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

std::string_view repo_context_freshness_name(RepoContextFreshness freshness) {
  switch (freshness) {
    case RepoContextFreshness::Fresh:
      return "fresh";
    case RepoContextFreshness::Stale:
      return "stale";
    case RepoContextFreshness::Unknown:
      return "unknown";
  }
  // Covers values outside the enum, and reports them as unknown rather than as fresh or stale.
  return "unknown";
}

std::string_view impact_decision_name(ImpactDecision decision) {
  switch (decision) {
    case ImpactDecision::AllowExecute:
      return "allow_execute";
    case ImpactDecision::RequireImpactFirst:
      return "require_impact_first";
    case ImpactDecision::BlockUntilFresh:
      return "block_until_fresh";
  }
  return "allow_execute";
}

// The rows show which tools exist, not how old their index is, so freshness is set to Unknown
// whatever they contain. Tool readiness is the one input that changes the outcome.
ContextFreshnessAssessment assess_context_freshness(const std::vector<McpToolRow>& rows) {
  ContextFreshnessAssessment out;
  out.repo_intelligence_ready = detect_repo_intelligence_tools(rows).state == RepoIntelState::Ready;
  out.context_freshness = RepoContextFreshness::Unknown;
  out.impact_decision_strict = ImpactDecision::RequireImpactFirst;
  // The strict decision asks for impact review in either case. The balanced one asks for it only
  // when the profile is Ready, which guarantees that an impact tool was detected; otherwise it
  // allows execution. With just a query tool, for example, strict gives require_impact_first and
  // balanced gives allow_execute.
  out.impact_decision_balanced = out.repo_intelligence_ready ? ImpactDecision::RequireImpactFirst
                                                             : ImpactDecision::AllowExecute;
  out.recommended_next_tools = default_recommended_next_tools();
  return out;
}

// The enums go out as their wire names, so renaming a string in the two name functions changes
// this JSON as well.
nlohmann::json context_freshness_assessment_json(const ContextFreshnessAssessment& assessment) {
  return {
      {"context_freshness", repo_context_freshness_name(assessment.context_freshness)},
      {"repo_intelligence_ready", assessment.repo_intelligence_ready},
      {"impact_decision_strict", impact_decision_name(assessment.impact_decision_strict)},
      {"impact_decision_balanced", impact_decision_name(assessment.impact_decision_balanced)},
      {"recommended_next_tools",
       serialize_recommended_next_tools(assessment.recommended_next_tools)},
  };
}

// Picks between two fixed sentences by readiness alone. A Degraded profile gets the same cautious
// sentence as an Absent one.
std::string vesk_context_policy_lines(const std::vector<McpToolRow>& rows) {
  if (assess_context_freshness(rows).repo_intelligence_ready) {
    return "VESK policy: repo-intelligence MCP looks ready; prefer validate \u2192 compile \u2192 "
           "IR "
           "diff or external impact tools before executing `.vesk` when changes are non-trivial.";
  }
  return "VESK policy: context freshness is uncertain and no full repo-intelligence MCP profile "
         "was detected. Prefer `vesk_validate` / `vesk_compile` and impact review before "
         "`vesk_run` on important paths.";
}

PlannerContextHints planner_context_hints_for_turn(const std::vector<McpToolRow>& rows) {
  const auto assessment = assess_context_freshness(rows);
  PlannerContextHints hints;
  hints.repo_intelligence_mcp_ready = assessment.repo_intelligence_ready;
  hints.context_freshness = std::string(repo_context_freshness_name(assessment.context_freshness));
  // Agrees with the assessment, which always reports Unknown. If assess_context_freshness ever
  // returns Fresh or Stale, this flag has to change with it.
  hints.freshness_known_at_plan_time = false;
  return hints;
}

// The order carries meaning: validate, compile, diff, then run. A vector of pairs keeps it,
// whereas a sorted map would put vesk_compile first.
std::vector<std::pair<std::string, std::string>> vesk_tool_chain_hints() {
  return {{"vesk_validate", "Strict check after edits"},
          {"vesk_compile", "IR before diff/impact"},
          {"vesk_ir_diff", "Blast radius vs prior IR when available"},
          {"vesk_run", "Execute only after validation + impact awareness"}};
}

}  // namespace velmiros::runtime
