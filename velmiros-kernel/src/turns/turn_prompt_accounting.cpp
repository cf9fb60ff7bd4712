// Writing a turn's graph-memory prompt receipt beside its usage row, and seeding the runtime's
// cross-turn node counts from the stored ones.
#include "velmiros/kernel/turns/turn_prompt_accounting.hpp"

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::prompt_accounting");
  return instance;
}

}  // namespace

void record_turn_prompt_accounting(const memory::UsageStore& usage, const base::Uuid& agent_id,
                                   std::string_view model,
                                   const std::optional<memory::PromptReceipt>& receipt,
                                   const std::optional<memory::MeteredUsage>& metered,
                                   const std::optional<std::string>& receipt_text) {
  if (!receipt) return;
  // The accounting row only feeds the memory reports: a failed write is dropped with the turn
  // going on, as the usage row's own failure is.
  (void)(receipt_text
             ? usage.record_prompt_accounting(agent_id, model, *receipt, metered, *receipt_text)
             : usage.record_prompt_accounting(agent_id, model, *receipt, metered));
}

void seed_prompt_accounting_counts(const memory::UsageStore& usage) {
  auto rows = usage.load_node_turn_counts();
  if (!rows) {
    logger().warn("Failed to load graph memory node turn counts", {{"error", rows.error().text()}});
    return;
  }
  runtime::seed_cross_turn_node_counts(std::move(*rows));
}

}  // namespace velmiros::kernel
