// The ElevenLabs settings of the `tts` section (`tts.elevenlabs`): the voice and speech model
// to ask for and two voice settings of that service, passed on unchecked.
#pragma once

#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct TtsElevenLabsConfig {
  std::string voice_id = "21m00Tcm4TlvDq8ikWAM";
  std::string model_id = "eleven_monolingual_v1";
  float stability = 0.5f;
  float similarity_boost = 0.75f;

  bool operator==(const TtsElevenLabsConfig&) const = default;
};
VELMIROS_RECORD(TtsElevenLabsConfig, voice_id, model_id, stability, similarity_boost)
VELMIROS_RECORD_CODEC(TtsElevenLabsConfig)

std::expected<TtsElevenLabsConfig, ReadError> read_tts_eleven_labs_config(const Value& value);

}  // namespace velmiros::types
