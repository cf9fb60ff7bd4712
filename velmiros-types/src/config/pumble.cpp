// Reading of `channels.pumble`.
#include "velmiros/types/config/pumble.hpp"

namespace velmiros::types {

// Passes a document value to the record codec, yielding a PumbleConfig or a ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(PumbleConfig)

std::expected<PumbleConfig, ReadError> read_pumble_config(const Value& value) {
  return read_value<PumbleConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
