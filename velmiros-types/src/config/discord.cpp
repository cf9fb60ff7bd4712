// Reading of the `channels.discord` section.
#include "velmiros/types/config/discord.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(DiscordConfig)

std::expected<DiscordConfig, ReadError> read_discord_config(const Value& value) {
  return read_value<DiscordConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
