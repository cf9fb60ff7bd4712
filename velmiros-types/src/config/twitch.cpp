// Reading of `channels.twitch`.
#include "velmiros/types/config/twitch.hpp"

namespace velmiros::types {

// Produces a TwitchConfig either from its member defaults or from a parsed value, where failure
// yields a ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(TwitchConfig)

TwitchConfig default_twitch_config() {
  return {};
}

std::expected<TwitchConfig, ReadError> read_twitch_config(const Value& value) {
  return read_value<TwitchConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
