// Reading of the `local_voice` section and its Kokoro settings.
#include "velmiros/types/config/local_voice.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(KokoroConfig)
VELMIROS_RECORD_CODEC_DEFINITION(LocalVoiceConfig)

std::expected<LocalVoiceConfig, ReadError> read_local_voice_config(const Value& value) {
  return read_value<LocalVoiceConfig>(value, kConfigReading);
}

std::expected<KokoroConfig, ReadError> read_kokoro_config(const Value& value) {
  return read_value<KokoroConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
