// Reading of `[budget]`.
#include "velmiros/types/config/budget.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(BudgetConfig)

std::expected<BudgetConfig, ReadError> read_budget_config(const Value& value) {
  // The section is read under the config.toml options, and a refusal is returned as a ReadError.
  return read_value<BudgetConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
