// The `tts` section: speech synthesis through a cloud provider, the settings of each provider,
// the longest text of one request and the time-out of a request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/tts_eleven_labs.hpp"
#include "velmiros/types/config/tts_openai.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct TtsConfig {
  // False: every request to synthesise speech is refused.
  bool enabled = false;
  // "openai" or "elevenlabs", kept unchecked; absent: chosen by which API key is set.
  std::optional<std::string> provider;
  TtsOpenAiConfig openai;
  TtsElevenLabsConfig elevenlabs;
  std::uint64_t max_text_length = 4096;
  std::uint64_t timeout_secs = 30;

  bool operator==(const TtsConfig&) const = default;
};
VELMIROS_RECORD(TtsConfig, enabled, provider, openai, elevenlabs, max_text_length, timeout_secs)
inline RecordRules velmiros_record_rules(const TtsConfig*) {
  return {.usize_fields = {"max_text_length"}};
}
VELMIROS_RECORD_CODEC(TtsConfig)

std::expected<TtsConfig, ReadError> read_tts_config(const Value& value);

}  // namespace velmiros::types
