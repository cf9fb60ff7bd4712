// Reading of a fallback provider entry.
#include "velmiros/types/config/fallback_provider.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(FallbackProviderConfig)

std::expected<FallbackProviderConfig, ReadError> read_fallback_provider_config(const Value& value) {
  return read_value<FallbackProviderConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
