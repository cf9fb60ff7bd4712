// Reading of the Gitter channel section.
#include "velmiros/types/config/gitter.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(GitterConfig)

std::expected<GitterConfig, ReadError> read_gitter_config(const Value& value) {
  return read_value<GitterConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
