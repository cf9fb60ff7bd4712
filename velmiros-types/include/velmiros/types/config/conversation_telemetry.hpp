// The `conversation_telemetry` section: the recording of agent turns (runs) and what happens
// in them (events) into a local SQLite database. Recording is off unless switched on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct ConversationTelemetryConfig {
  bool enabled = false;
  // Unset: the system's default database file, conversation_telemetry.sqlite3.
  std::optional<std::filesystem::path> database_path;
  // A larger event payload is shortened before it is stored.
  std::uint64_t max_event_payload_bytes = 262144;  // usize
  bool redact_message_bodies = false;

  bool operator==(const ConversationTelemetryConfig&) const = default;
};
VELMIROS_RECORD(ConversationTelemetryConfig, enabled, database_path, max_event_payload_bytes,
                redact_message_bodies)
inline RecordRules velmiros_record_rules(const ConversationTelemetryConfig*) {
  return {.usize_fields = {"max_event_payload_bytes"}};
}
VELMIROS_RECORD_CODEC(ConversationTelemetryConfig)

std::expected<ConversationTelemetryConfig, ReadError> read_conversation_telemetry_config(
    const Value& value);

}  // namespace velmiros::types
