// Reading of the `channels.revolt` section.
#include "velmiros/types/config/revolt.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(RevoltConfig)

std::expected<RevoltConfig, ReadError> read_revolt_config(const Value& value) {
  return read_value<RevoltConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
