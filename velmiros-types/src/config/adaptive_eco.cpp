// Reading of the `adaptive_eco` section.
#include "velmiros/types/config/adaptive_eco.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(AdaptiveEcoConfig)

std::expected<AdaptiveEcoConfig, ReadError> read_adaptive_eco_config(const Value& value) {
  return read_value<AdaptiveEcoConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
