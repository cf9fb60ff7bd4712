// The kernel's share of metering: what a call would cost at the catalog's list price, the
// quota key of a refused turn, and the texts of the audit entries of a finished turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/memory/usage/spend_guard.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/types/messages/content_block.hpp"

namespace velmiros::kernel {

// The cost at the list price of the base model (a trailing ":free" dropped, letter case
// ignored); 1.0 and 3.0 US dollars per million input and output tokens when the catalog lacks
// the model.
double catalog_list_price_usd(const runtime::ModelCatalog& catalog, std::string_view model,
                              std::uint64_t input_tokens, std::uint64_t output_tokens);
// The name catalog_list_price_usd looks up: trimmed, a trailing ":free" dropped.
std::string_view catalog_price_name(std::string_view model);
// The cost at the prices of `entry`, or at 1.0 and 3.0 without one.
double list_price_usd(const runtime::ModelCatalogEntry* entry, std::uint64_t input_tokens,
                      std::uint64_t output_tokens);

// The input tokens a refused request is booked with: the text's bytes plus each block's (an
// image's data up to 400,000 bytes, a tool call's name and JSON input up to 50,000, a tool
// result up to 100,000, 64 for a block of another kind), over 4, plus 200.
std::uint64_t estimate_request_tokens(
    std::uint64_t base_bytes, const std::optional<std::vector<types::ContentBlock>>& blocks);
// What a refused request would have cost: nothing for a free model, else the catalog's prices
// of the model (by id or alias), 1.0 and 3.0 US dollars per million input and output tokens
// without a catalog entry; `model` none is "unknown".
double quota_refusal_cost_usd(const runtime::ModelCatalog* catalog,
                              const std::optional<std::string>& model, std::uint64_t input_tokens,
                              std::uint64_t output_tokens);

// Which limit refused a turn: the owner's hourly token window, one of its cost windows, or one
// of the global budget's windows.
enum class QuotaBlockReason {
  HourlyTokens,
  HourlyCost,
  DailyCost,
  MonthlyCost,
  GlobalHourlyCost,
  GlobalDailyCost,
  GlobalMonthlyCost,
  Unknown,
};

// The key stored with a refused turn: "hourly_llm_tokens", "hourly_cost_usd",
// "daily_cost_usd", "monthly_cost_usd", "global_hourly_usd", "global_daily_usd",
// "global_monthly_usd"; "quota_unknown" for Unknown.
std::string_view quota_block_key(QuotaBlockReason reason);

// The limit a spend guard's refusal names (its window key); Unknown for a key of no window.
QuotaBlockReason quota_block_reason(const memory::SpendRefusal& refusal);

// "tokens_in=N, tokens_out=M", the detail of a turn's audit entry.
std::string audit_turn_detail(std::uint64_t tokens_in, std::uint64_t tokens_out);
// An outcome text cut to at most 400 bytes at a character boundary, as cron and update entries
// store it.
std::string audit_outcome_text(std::string_view text, std::size_t max_bytes = 400);

}  // namespace velmiros::kernel
