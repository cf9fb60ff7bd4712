// Reading of the `channels.bluesky` section.
#include "velmiros/types/config/bluesky.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(BlueskyConfig)

std::expected<BlueskyConfig, ReadError> read_bluesky_config(const Value& value) {
  return read_value<BlueskyConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
