// Reading of `[llm]`.
#include "velmiros/types/config/llm.hpp"

namespace velmiros::types {

// Turns a document value into an LlmConfig through its record codec, under the kConfigReading
// options.
VELMIROS_RECORD_CODEC_DEFINITION(LlmConfig)

std::expected<LlmConfig, ReadError> read_llm_config(const Value& value) {
  return read_value<LlmConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
