/*
 * Turns a readiness record into a JSON object, writing its enum values as fixed words and its
 * recommended tools as an array in their given order.
 */
#include "velmiros/api/repo_intelligence_readiness.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::api {
namespace {

std::string_view freshness_text(ContextFreshness freshness) {
  switch (freshness) {
    case ContextFreshness::fresh:
      return "fresh";
    case ContextFreshness::stale:
      return "stale";
    // Leaves the switch so that a value outside the enumerators also reads as "unknown".
    case ContextFreshness::unknown:
      break;
  }
  return "unknown";
}

std::string_view decision_text(ImpactDecision decision) {
  switch (decision) {
    case ImpactDecision::allow_execute:
      return "allow_execute";
    case ImpactDecision::require_impact_first:
      return "require_impact_first";
    case ImpactDecision::block_until_fresh:
      // Shares the final return with values outside the enumerators, so an unexpected decision is
      // reported as blocking and not as permission to execute.
      break;
  }
  return "block_until_fresh";
}

}  // namespace

nlohmann::json repo_intelligence_readiness_json(const RepoIntelligenceReadiness& readiness) {
  using Json = nlohmann::json;
  Json steps = Json::array();
  for (const auto& step : readiness.recommended_next_tools.steps) {
    // An absent reason is written as null, so each step has both keys.
    steps.push_back(
        {{"reason", step.reason ? Json(*step.reason) : Json(nullptr)}, {"tool", step.tool}});
  }
  return Json{{"context_freshness", freshness_text(readiness.context_freshness)},
              {"impact_decision_balanced", decision_text(readiness.impact_decision_balanced)},
              {"impact_decision_strict", decision_text(readiness.impact_decision_strict)},
              {"recommended_next_tools",
               {{"schema_version", readiness.recommended_next_tools.schema_version},
                {"steps", std::move(steps)}}},
              {"repo_intelligence_ready", readiness.repo_intelligence_ready}};
}

}  // namespace velmiros::api
