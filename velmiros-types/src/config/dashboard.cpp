// Reading of the `dashboard` section.
#include "velmiros/types/config/dashboard.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(DashboardConfig)

std::expected<DashboardConfig, ReadError> read_dashboard_config(const Value& value) {
  return read_value<DashboardConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
