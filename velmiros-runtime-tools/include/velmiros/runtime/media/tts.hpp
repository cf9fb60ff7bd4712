// Cloud text to speech: the OpenAI speech endpoint or ElevenLabs, chosen by the `tts` section
// or by the keys present, one request per call with the answer bounded to 10 MiB.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/media/media_engine.hpp"
#include "velmiros/runtime/media/media_error.hpp"
#include "velmiros/types/config/tts.hpp"

namespace velmiros::runtime::media {

inline constexpr std::size_t kMaxTtsAudioBytes = 10 * 1024 * 1024;

struct TtsResult {
  std::string audio_data;
  std::string format;
  std::string provider;
  std::uint64_t duration_estimate_ms = 0;
};

// 400 ms per word, at least 500.
std::uint64_t speech_duration_estimate_ms(std::string_view text);

// "openai" when OPENAI_API_KEY is set, else "elevenlabs" when ELEVENLABS_API_KEY is.
std::optional<std::string> tts_provider_from_env(const EnvLookup& env = process_env());

class TtsEngine {
 public:
  explicit TtsEngine(types::TtsConfig config, CloudEndpoints endpoints = {},
                     EnvLookup env = process_env());
  const types::TtsConfig& config() const { return config_; }

  // The text spoken, or the error text of the first check or step that failed.
  MediaResult<TtsResult> synthesize_speech(std::string_view text,
                                           const std::optional<std::string>& voice,
                                           const std::optional<std::string>& format,
                                           std::stop_token stop = {}) const;

 private:
  types::TtsConfig config_;
  CloudEndpoints endpoints_;
  EnvLookup env_;
};

}  // namespace velmiros::runtime::media
