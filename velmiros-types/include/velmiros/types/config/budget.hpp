// `[budget]`: global spending limits in US dollars over the last hour, the current day and the
// current month. A limit is in force only when it is above 0, so the default limits nothing.
// Values are read as written; no range is checked.
#pragma once

#include <cstdint>
#include <expected>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct BudgetConfig {
  double max_hourly_usd = 0.0;
  double max_daily_usd = 0.0;
  double max_monthly_usd = 0.0;
  // A fraction of each limit, reported with the budget status.
  double alert_threshold = 0.8;
  std::uint64_t default_max_llm_tokens_per_hour = 0;

  bool operator==(const BudgetConfig&) const = default;
};
VELMIROS_RECORD(BudgetConfig, max_hourly_usd, max_daily_usd, max_monthly_usd, alert_threshold,
                default_max_llm_tokens_per_hour)
VELMIROS_RECORD_CODEC(BudgetConfig)

std::expected<BudgetConfig, ReadError> read_budget_config(const Value& value);

}  // namespace velmiros::types
