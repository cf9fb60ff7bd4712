// Reading of the Rocket.Chat channel section.
#include "velmiros/types/config/rocket_chat.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(RocketChatConfig)

std::expected<RocketChatConfig, ReadError> read_rocket_chat_config(const Value& value) {
  return read_value<RocketChatConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
