// Reading of the text-to-speech section.
#include "velmiros/types/config/tts.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(TtsConfig)

std::expected<TtsConfig, ReadError> read_tts_config(const Value& value) {
  return read_value<TtsConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
