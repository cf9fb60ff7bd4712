// Reading of the `conversation_telemetry` section.
#include "velmiros/types/config/conversation_telemetry.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(ConversationTelemetryConfig)

std::expected<ConversationTelemetryConfig, ReadError> read_conversation_telemetry_config(
    const Value& value) {
  // The codec defined above does the field work; this entry point only fixes the reading options
  // to those of config.toml.
  return read_value<ConversationTelemetryConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
