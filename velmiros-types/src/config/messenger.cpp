// Reading of `channels.messenger`.
#include "velmiros/types/config/messenger.hpp"

namespace velmiros::types {

// Supplies a default-built MessengerConfig and reads one from a document value, returning a
// ReadError when that fails.
VELMIROS_RECORD_CODEC_DEFINITION(MessengerConfig)

MessengerConfig default_messenger_config() {
  return {};
}

std::expected<MessengerConfig, ReadError> read_messenger_config(const Value& value) {
  return read_value<MessengerConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
