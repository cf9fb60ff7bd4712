// Reading of `[heartbeat]`.
#include "velmiros/types/config/heartbeat.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(HeartbeatSettings)

std::expected<HeartbeatSettings, ReadError> read_heartbeat_settings(const Value& value) {
  // On a refused value the caller receives the ReadError and no settings, not a set of defaults.
  return read_value<HeartbeatSettings>(value, kConfigReading);
}

}  // namespace velmiros::types
