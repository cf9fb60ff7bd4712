// Reading of `channels.twist`.
#include "velmiros/types/config/twist.hpp"

namespace velmiros::types {

// Builds a TwistConfig from a parsed value under the configuration reading rules, or returns a
// ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(TwistConfig)

std::expected<TwistConfig, ReadError> read_twist_config(const Value& value) {
  return read_value<TwistConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
