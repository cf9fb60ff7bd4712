// Reading of the per-channel overrides.
#include "velmiros/types/config/channel_overrides.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(ChannelOverrides)

std::expected<ChannelOverrides, ReadError> read_channel_overrides(const Value& value) {
  return read_value<ChannelOverrides>(value, kConfigReading);
}

}  // namespace velmiros::types
