// The outcome of a learning-aggregate cron job as the cron runner records it: totals of the run
// and one entry per agent, in a fixed compact JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/kernel/cron_error.hpp"
#include "velmiros/runtime/procedure_learning/offline_learning_aggregate.hpp"

namespace velmiros::kernel {

struct AgentLearningAggregate {
  std::string agent_id;
  std::uint32_t patterns_promoted = 0;
  std::uint32_t patterns_demoted = 0;
  std::uint32_t anti_patterns_written = 0;
  std::uint32_t patch_proposals_submitted = 0;
  bool skipped = false;
  std::optional<std::string> skip_reason;  // absent unless skipped

  bool operator==(const AgentLearningAggregate&) const = default;
};
VELMIROS_RECORD(AgentLearningAggregate, agent_id, patterns_promoted, patterns_demoted,
                anti_patterns_written, patch_proposals_submitted, skipped, skip_reason)

struct LearningAggregateSummary {
  std::uint32_t agents_processed = 0;
  std::uint32_t patterns_promoted = 0;
  std::uint32_t patterns_demoted = 0;
  std::uint32_t anti_patterns_written = 0;
  std::uint32_t patch_proposals_submitted = 0;
  std::vector<AgentLearningAggregate> agents;  // in the order the run produced them

  bool operator==(const LearningAggregateSummary&) const = default;
};
VELMIROS_RECORD(LearningAggregateSummary, agents_processed, patterns_promoted, patterns_demoted,
                anti_patterns_written, patch_proposals_submitted, agents)

// The aggregate's report in the form the cron runner records.
LearningAggregateSummary learning_aggregate_summary(const runtime::LearningAggregateReport& report);

// Compact JSON, keys in declaration order, an absent skip reason as null. Fails only on a text
// that is not UTF-8; the cron runner then records "{}".
std::expected<std::string, CronError> learning_aggregate_summary_json(
    const LearningAggregateSummary& summary);

}  // namespace velmiros::kernel
