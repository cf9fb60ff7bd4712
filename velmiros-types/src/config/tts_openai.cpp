// Reading of `[tts.openai]`.
#include "velmiros/types/config/tts_openai.hpp"

namespace velmiros::types {

// Produces a TtsOpenAiConfig either from its member defaults or from a parsed value, where a
// failed read yields a ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(TtsOpenAiConfig)

TtsOpenAiConfig default_tts_open_ai_config() {
  return {};
}

std::expected<TtsOpenAiConfig, ReadError> read_tts_open_ai_config(const Value& value) {
  return read_value<TtsOpenAiConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
