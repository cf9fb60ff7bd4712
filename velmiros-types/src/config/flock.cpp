// Reading of the `channels.flock` section.
#include "velmiros/types/config/flock.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(FlockConfig)

std::expected<FlockConfig, ReadError> read_flock_config(const Value& value) {
  return read_value<FlockConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
