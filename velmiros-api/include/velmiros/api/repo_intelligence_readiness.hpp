// The readiness of the repository-intelligence MCP tools, as the MCP server listing reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::api {

enum class ContextFreshness { fresh, stale, unknown };
enum class ImpactDecision { allow_execute, require_impact_first, block_until_fresh };

struct NextToolStep {
  std::string tool;
  std::optional<std::string> reason;
};

struct NextToolPlan {
  std::uint32_t schema_version = 1;
  std::vector<NextToolStep> steps;
};

struct RepoIntelligenceReadiness {
  ContextFreshness context_freshness = ContextFreshness::unknown;
  bool repo_intelligence_ready = false;
  ImpactDecision impact_decision_strict = ImpactDecision::allow_execute;
  ImpactDecision impact_decision_balanced = ImpactDecision::allow_execute;
  NextToolPlan recommended_next_tools;
};

// The five keys in ascending order; a step without a reason has `reason` null.
nlohmann::json repo_intelligence_readiness_json(const RepoIntelligenceReadiness& readiness);

}  // namespace velmiros::api
