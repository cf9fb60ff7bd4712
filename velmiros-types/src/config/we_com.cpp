// Reading of `channels.wecom`.
#include "velmiros/types/config/we_com.hpp"

namespace velmiros::types {

// Builds a WeComConfig from a parsed value under the configuration reading rules, or returns a
// ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(WeComConfig)

std::expected<WeComConfig, ReadError> read_we_com_config(const Value& value) {
  return read_value<WeComConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
