// Reading of `[thinking]`.
#include "velmiros/types/config/thinking.hpp"

namespace velmiros::types {

// Builds a ThinkingConfig from a parsed value under the configuration reading rules, or returns a
// ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(ThinkingConfig)

std::expected<ThinkingConfig, ReadError> read_thinking_config(const Value& value) {
  return read_value<ThinkingConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
