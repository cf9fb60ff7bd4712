// Reading of `channels.mumble`.
#include "velmiros/types/config/mumble.hpp"

namespace velmiros::types {

// Reads a MumbleConfig from a document value through its codec; a default-built record is
// available separately.
VELMIROS_RECORD_CODEC_DEFINITION(MumbleConfig)

MumbleConfig default_mumble_config() {
  return {};
}

std::expected<MumbleConfig, ReadError> read_mumble_config(const Value& value) {
  return read_value<MumbleConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
