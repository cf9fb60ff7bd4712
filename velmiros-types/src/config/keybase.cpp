// Reading of the `channels.keybase` section.
#include "velmiros/types/config/keybase.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(KeybaseConfig)

std::expected<KeybaseConfig, ReadError> read_keybase_config(const Value& value) {
  return read_value<KeybaseConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
