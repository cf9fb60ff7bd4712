// Reading of `channels.google_chat`.
#include "velmiros/types/config/google_chat.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(GoogleChatConfig)

std::expected<GoogleChatConfig, ReadError> read_google_chat_config(const Value& value) {
  // The result holds the record or the ReadError, so test it before taking the value.
  return read_value<GoogleChatConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
