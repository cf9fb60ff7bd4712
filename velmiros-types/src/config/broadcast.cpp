// Reading of `[broadcast]`.
#include "velmiros/types/config/broadcast.hpp"

namespace velmiros::types {

std::expected<BroadcastConfig, ReadError> read_broadcast_config(const Value& value) {
  return read_value<BroadcastConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
