// Speech output on this machine: whether the `[local_voice]` files are in place (checked on
// the file system at every call, nothing is cached) and spoken replies made with the Piper
// program. Kokoro assets are recognised but produce no audio in this build.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmiros/runtime/media/media_error.hpp"

namespace velmiros::types {
struct LocalVoiceConfig;
}

namespace velmiros::runtime {

// `kokoro.enabled`, the model file and `{voice}.bin` in the voices folder are in place.
bool kokoro_assets_ready(const types::LocalVoiceConfig& config);
// The custom voice `{custom_piper_voice}.onnx` in `custom_voices_dir` when that file is there,
// else `piper_voice` as set (present or not).
std::optional<std::filesystem::path> local_tts_voice_model_path(
    const types::LocalVoiceConfig& config);
// Local voice is on, the Piper program and its voice model are files.
bool local_tts_voice_ready(const types::LocalVoiceConfig& config);
bool local_voice_ready(const types::LocalVoiceConfig& config);

struct SpokenReply {
  std::string audio;  // a WAV file
  std::string format = "wav";
  std::string provider = "piper";
  std::uint64_t duration_ms = 0;  // estimated: 400 per word, at least 500
};

// The text spoken by Piper: the WAV bytes, or the error text. `stop` (or two minutes) ends
// the program.
media::MediaResult<std::string> synthesize_piper(std::string_view text,
                                                 const types::LocalVoiceConfig& config,
                                                 std::stop_token stop = {});
// The text spoken by the first local engine that can; the error lists why each could not.
media::MediaResult<SpokenReply> synthesize_local_tts(std::string_view text,
                                                     const types::LocalVoiceConfig& config,
                                                     std::stop_token stop = {});

}  // namespace velmiros::runtime
