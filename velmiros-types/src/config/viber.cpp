// Reading of the Viber channel section.
#include "velmiros/types/config/viber.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(ViberConfig)

std::expected<ViberConfig, ReadError> read_viber_config(const Value& value) {
  return read_value<ViberConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
