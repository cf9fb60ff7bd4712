// Reading of the `channels.telegram` section.
#include "velmiros/types/config/telegram.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(TelegramConfig)

std::expected<TelegramConfig, ReadError> read_telegram_config(const Value& value) {
  return read_value<TelegramConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
