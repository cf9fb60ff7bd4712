// The JSON form of the learning-aggregate outcome.
#include "velmiros/kernel/cron/learning_aggregate.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::kernel {

// Carries a learning-aggregate report into a summary, which the second function then turns into
// JSON text. The totals are copied as the report gives them, not summed from the agents' rows, so
// the two agree only where the report's own figures do.
LearningAggregateSummary learning_aggregate_summary(
    const runtime::LearningAggregateReport& report) {
  LearningAggregateSummary out{.agents_processed = report.agents_processed,
                               .patterns_promoted = report.patterns_promoted,
                               .patterns_demoted = report.patterns_demoted,
                               .anti_patterns_written = report.anti_patterns_written,
                               .patch_proposals_submitted = report.patch_proposals_submitted};
  // Skipped agents keep their row and reason, in the report's order.
  for (const auto& agent : report.agents) {
    out.agents.push_back({.agent_id = agent.agent_id,
                          .patterns_promoted = agent.patterns_promoted,
                          .patterns_demoted = agent.patterns_demoted,
                          .anti_patterns_written = agent.anti_patterns_written,
                          .patch_proposals_submitted = agent.patch_proposals_submitted,
                          .skipped = agent.skipped,
                          .skip_reason = agent.skip_reason});
  }
  return out;
}

std::expected<std::string, CronError> learning_aggregate_summary_json(
    const LearningAggregateSummary& summary) {
  try {
    // With its default settings dump() throws on a string that is not valid UTF-8, so it must stay
    // inside the try.
    return document::write_ordered_json(summary).dump();
  } catch (const nlohmann::json::exception& error) {
    // Only the JSON library's exceptions become an error value; others, such as std::bad_alloc,
    // still reach the caller.
    return std::unexpected(CronError::of(CronErrorKind::InvalidInput, error.what()));
  }
}

}  // namespace velmiros::kernel
