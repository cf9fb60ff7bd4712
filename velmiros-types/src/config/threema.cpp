// Reading of the Threema channel section.
#include "velmiros/types/config/threema.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(ThreemaConfig)

std::expected<ThreemaConfig, ReadError> read_threema_config(const Value& value) {
  return read_value<ThreemaConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
