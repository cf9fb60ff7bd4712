// The JSON form of the learning-aggregate outcome.
#include "velmiros/kernel/cron/learning_aggregate.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::kernel {

std::expected<std::string, std::string> learning_aggregate_summary_json(
    const LearningAggregateSummary& summary) {
  try {
    return document::write_ordered_json(summary).dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace velmiros::kernel
