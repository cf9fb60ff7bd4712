// Writing a turn's graph-memory prompt receipt beside its usage row, and seeding the runtime's
// cross-turn node counts from the stored ones.
#include "velmiros/kernel/turns/turn_prompt_accounting.hpp"

#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"

namespace velmiros::kernel {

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
  // Counts that cannot be read leave the accounting empty, without a line: the turns count
  // afresh from here.
  auto rows = usage.load_node_turn_counts();
  if (!rows) return;
  runtime::seed_cross_turn_node_counts(std::move(*rows));
}

}  // namespace velmiros::kernel
