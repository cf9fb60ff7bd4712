// Reading of `[webhook_triggers]`.
#include "velmiros/types/config/webhook_triggers.hpp"

namespace velmiros::types {

// Builds a WebhookTriggerConfig from a parsed value under the shared configuration reading rules,
// or returns a ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(WebhookTriggerConfig)

std::expected<WebhookTriggerConfig, ReadError> read_webhook_trigger_config(const Value& value) {
  return read_value<WebhookTriggerConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
