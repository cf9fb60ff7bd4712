// Reading of `channels.guilded`.
#include "velmiros/types/config/guilded.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(GuildedConfig)

std::expected<GuildedConfig, ReadError> read_guilded_config(const Value& value) {
  // Reading options are fixed to the config.toml ones; a refused value comes back as ReadError.
  return read_value<GuildedConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
