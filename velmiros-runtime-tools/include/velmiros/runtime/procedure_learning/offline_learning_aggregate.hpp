// The scheduled learning pass over one agent's or every agent's memory graph, without a model
// call: tool patterns promoted or demoted by their observations and fitness, recurring failures
// of the last week written as anti-patterns and proposed as procedure patches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmiros::runtime {

struct AgentAggregateReport {
  std::string agent_id;
  std::uint32_t patterns_promoted = 0;
  std::uint32_t patterns_demoted = 0;
  std::uint32_t anti_patterns_written = 0;
  std::uint32_t patch_proposals_submitted = 0;
  bool skipped = false;
  std::optional<std::string> skip_reason;
};

struct LearningAggregateReport {
  std::uint32_t agents_processed = 0;
  std::uint32_t patterns_promoted = 0;
  std::uint32_t patterns_demoted = 0;
  std::uint32_t anti_patterns_written = 0;
  std::uint32_t patch_proposals_submitted = 0;
  std::vector<AgentAggregateReport> agents;  // in visiting order, skipped agents included
};

// Never fails: an agent whose run stops on an error is listed as skipped with the error text.
LearningAggregateReport offline_learning_aggregate(const std::filesystem::path& home,
                                                   bool all_agents,
                                                   const std::optional<std::string>& agent_id);

}  // namespace velmiros::runtime
