// Reading of the webhook channel section.
#include "velmiros/types/config/webhook.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(WebhookConfig)

std::expected<WebhookConfig, ReadError> read_webhook_config(const Value& value) {
  return read_value<WebhookConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
