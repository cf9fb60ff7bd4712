// Reading of the `channels.whatsapp` section.
#include "velmiros/types/config/whatsapp.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(WhatsAppConfig)

std::expected<WhatsAppConfig, ReadError> read_whats_app_config(const Value& value) {
  return read_value<WhatsAppConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
