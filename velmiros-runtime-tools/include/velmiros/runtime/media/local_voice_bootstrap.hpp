// The local voice files fetched once at kernel boot into `<home>/voice`: the Whisper model, the
// Piper voice, the user voices folder and, when switched on, the Kokoro model and voice. The
// programs (whisper-cli, piper, ffmpeg) are not downloaded on this system: the ones on PATH are
// taken. Every file is downloaded only against the SHA-256 pinned for it in
// `local_voice.asset_sha256` and within a size limit of its kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmiros/runtime/media/media_error.hpp"

namespace velmiros::types {
struct LocalVoiceConfig;
}

namespace velmiros::runtime {

// Where the files come from and what they must be.
struct VoiceAssetSource {
  // The file service's root address; the paths of the files are fixed.
  // `VELMIROS_VOICE_ASSET_BASE_URL` when set.
  std::string file_service = "https://huggingface.co";
  // By path in the voice folder, the SHA-256 the file must have (lowercase or uppercase hex).
  std::map<std::string, std::string> pinned_sha256;
  std::stop_token stop;
  // How long a download may wait for its answer, or for the next piece of its body, before it
  // fails; a download that goes on, however slowly, has no overall limit.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(900);
  // The program of that name on PATH; none for no such program.
  std::function<std::optional<std::filesystem::path>(std::string_view name)> locate_program;
};

// Downloads `url` to `destination` through "<stem>.partial" beside it, checked against
// `sha256` and at most `max_bytes` long: the destination is replaced only by a whole, matching
// file. The error texts name the step ("GET <url> -> HTTP 404 Not Found", "read body ...",
// "verify ...", "rename temp: ...").
media::MediaResult<void> download_to_file(const VoiceAssetSource& source, const std::string& url,
                                          const std::filesystem::path& destination,
                                          std::string_view sha256, std::uint64_t max_bytes);

// The run over `voice_dir`, filling the paths it found or fetched into `local_voice`; an error
// text for a failure that ends it (what was written before stays).
media::MediaResult<void> local_voice_bootstrap(const VoiceAssetSource& source,
                                               const std::filesystem::path& voice_dir,
                                               types::LocalVoiceConfig& local_voice);

// At kernel boot: when the section is on and downloads are allowed, runs the bootstrap on a
// thread of its own over copies and waits for it; the section takes the thread's copy when it
// ended normally. `source`'s pins default to the section's `asset_sha256`.
void start_local_voice_bootstrap(const std::filesystem::path& home_dir,
                                 types::LocalVoiceConfig& local_voice, VoiceAssetSource source);
void start_local_voice_bootstrap(const std::filesystem::path& home_dir,
                                 types::LocalVoiceConfig& local_voice);

}  // namespace velmiros::runtime
