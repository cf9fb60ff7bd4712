// `[tts.openai]`: speech made through OpenAI's speech service. Values are not checked against
// lists; the service decides what it accepts.
#pragma once

#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct TtsOpenAiConfig {
  std::string voice = "alloy";
  std::string model = "tts-1";
  std::string format = "mp3";
  float speed = 1.0f;

  bool operator==(const TtsOpenAiConfig&) const = default;
};
VELMIROS_RECORD(TtsOpenAiConfig, voice, model, format, speed)
VELMIROS_RECORD_CODEC(TtsOpenAiConfig)

TtsOpenAiConfig default_tts_open_ai_config();
std::expected<TtsOpenAiConfig, ReadError> read_tts_open_ai_config(const Value& value);

}  // namespace velmiros::types
