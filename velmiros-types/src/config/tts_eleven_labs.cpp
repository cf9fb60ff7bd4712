// Reading of the ElevenLabs settings of the `tts` section.
#include "velmiros/types/config/tts_eleven_labs.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(TtsElevenLabsConfig)

std::expected<TtsElevenLabsConfig, ReadError> read_tts_eleven_labs_config(const Value& value) {
  return read_value<TtsElevenLabsConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
