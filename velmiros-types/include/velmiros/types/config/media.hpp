// The `media` section: which kinds of attachment are turned into text for the agents, how many
// such tasks run at once, and which providers serve images and audio. Provider names are kept
// as written; an unknown one is refused where the provider is chosen.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct MediaConfig {
  bool image_description = true;
  bool audio_transcription = true;
  bool video_description = false;
  std::uint64_t max_concurrency = 2;  // usize
  std::optional<std::string> image_provider;
  // "whisper-local", "parakeet-mlx", "groq" or "openai"; unset chooses from what is available.
  std::optional<std::string> audio_provider;

  bool operator==(const MediaConfig&) const = default;
};
VELMIROS_RECORD(MediaConfig, image_description, audio_transcription, video_description,
                max_concurrency, image_provider, audio_provider)
inline RecordRules velmiros_record_rules(const MediaConfig*) {
  return {.usize_fields = {"max_concurrency"}};
}
VELMIROS_RECORD_CODEC(MediaConfig)

std::expected<MediaConfig, ReadError> read_media_config(const Value& value);

}  // namespace velmiros::types
