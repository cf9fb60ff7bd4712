// Reading of the channels section.
#include "velmiros/types/config/channels.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(ChannelsConfig)

std::expected<ChannelsConfig, ReadError> read_channels_config(const Value& value) {
  return read_value<ChannelsConfig>(value, kConfigReading);
}

// Every section owns its texts and lists, so the copy is deep.
ChannelsConfig clone_channels_config(const ChannelsConfig& channels) {
  return channels;
}

}  // namespace velmiros::types
