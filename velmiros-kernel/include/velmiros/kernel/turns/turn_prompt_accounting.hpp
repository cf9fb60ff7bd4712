// Storing a turn's graph-memory prompt receipt beside its metered usage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/usage/prompt_accounting.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::kernel {

// Stores the receipt (nothing without one) linked to the usage row `usage_event_id` when the
// usage was recorded; `receipt_text`, when given, is the receipt's stored text worked out
// beforehand. A failed write is logged and never fails the turn.
void record_turn_prompt_accounting(const memory::UsageStore& usage, const base::Uuid& agent_id,
                                   std::string_view model,
                                   const std::optional<memory::PromptReceipt>& receipt,
                                   const std::optional<memory::MeteredUsage>& metered,
                                   const std::optional<std::string>& receipt_text = std::nullopt);

// Seeds the process-wide cross-turn node counts from the usage store at boot; a store that
// cannot be read leaves them empty, without a line.
void seed_prompt_accounting_counts(const memory::UsageStore& usage);

}  // namespace velmiros::kernel
