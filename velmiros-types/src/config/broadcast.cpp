// Reading of `[broadcast]`.
#include "velmiros/types/config/broadcast.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(BroadcastConfig)

std::expected<BroadcastConfig, ReadError> read_broadcast_config(const Value& value) {
  // The caller gets either a whole record or the ReadError, so no half-read section gets out.
  return read_value<BroadcastConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
