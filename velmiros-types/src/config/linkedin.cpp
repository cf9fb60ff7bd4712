// Reading of the `channels.linkedin` section.
#include "velmiros/types/config/linkedin.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(LinkedInConfig)

std::expected<LinkedInConfig, ReadError> read_linked_in_config(const Value& value) {
  return read_value<LinkedInConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
