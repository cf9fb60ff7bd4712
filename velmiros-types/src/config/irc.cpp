// Reading of the `channels.irc` section.
#include "velmiros/types/config/irc.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(IrcConfig)

std::expected<IrcConfig, ReadError> read_irc_config(const Value& value) {
  return read_value<IrcConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
