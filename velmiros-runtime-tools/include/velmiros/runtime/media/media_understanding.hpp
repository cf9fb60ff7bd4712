// Media inputs and what understanding them gives: the attachment record and its source, the
// media kinds, the checks of an attachment's type and size, the audio file-type table, and the
// two local speech-to-text engines (whisper.cpp's command-line program, parakeet-mlx through
// `uv`) with the ffmpeg lookup the first one needs. The media engine that chooses between them
// and the cloud services is media/media_engine.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/media/media_error.hpp"

namespace velmiros::types {
struct LocalVoiceConfig;
}

namespace velmiros::runtime::media {

enum class MediaKind { Image, Audio, Video };

// "Image", "Audio", "Video": the form messages for people use.
std::string_view media_kind_title(MediaKind kind);
// "image", "audio", "video": the stored form.
std::string_view media_kind_name(MediaKind kind);

struct FilePathSource {
  std::filesystem::path path;
};
struct UrlSource {
  std::string url;
};
struct Base64Source {
  std::string data;
  std::string mime_type;  // the bytes' own type
};
using MediaSource = std::variant<FilePathSource, UrlSource, Base64Source>;

struct MediaAttachment {
  std::string mime_type;  // as supplied: any case, with parameters
  MediaSource source;
  std::uint64_t size_bytes = 0;  // declared; compared with the kind's limit
  MediaKind media_type = MediaKind::Audio;
};

struct MediaUnderstanding {
  MediaKind media_type = MediaKind::Audio;
  std::string description;
  std::string provider;
  std::string model;
};

// The record as pretty JSON with its members in declaration order.
std::string media_understanding_json(const MediaUnderstanding& result);

// Trimmed, the part before the first ";", trimmed again, ASCII letters lower-cased.
std::string mime_essence(std::string_view mime_type);

// None when the attachment's type is accepted for its kind and its declared size is within the
// kind's limit; otherwise the error text.
std::optional<std::string> check_media_attachment(const MediaAttachment& attachment);

// The file extension (without a dot) of an audio MIME essence, or `fallback`.
std::string audio_extension_for_mime(std::string_view essence, std::string_view fallback);

// True for the extensions whisper-cli reads itself: flac, wav, mp3 and ogg in any letter case.
bool whisper_native_extension(std::string_view extension);

// The first ffmpeg found: FFMPEG_PATH (else FFMPEG_BINARY), the copy under the home folder,
// the usual install places, then the program search path. Nothing is run or cached.
std::optional<std::filesystem::path> find_ffmpeg(const EnvLookup& env = process_env());

// The time limits of the local engines' children; a run past its limit is ended and fails.
struct LocalSttLimits {
  std::chrono::milliseconds ffmpeg = std::chrono::minutes(2);
  std::chrono::milliseconds whisper = std::chrono::minutes(10);
  std::chrono::milliseconds parakeet = std::chrono::minutes(15);
};

// Speech to text with whisper-cli and the configured model, after ffmpeg turned a container
// that whisper-cli cannot read into 16 kHz mono WAV. Temporary files are removed on every path.
MediaResult<MediaUnderstanding> transcribe_whisper_local(const MediaAttachment& attachment,
                                                         const types::LocalVoiceConfig& local_voice,
                                                         const EnvLookup& env = process_env(),
                                                         const LocalSttLimits& limits = {},
                                                         std::stop_token stop = {});

// Speech to text with the parakeet-mlx model, run by `uv` from the child's PATH.
MediaResult<MediaUnderstanding> transcribe_parakeet_mlx(const MediaAttachment& attachment,
                                                        const LocalSttLimits& limits = {},
                                                        std::stop_token stop = {});

}  // namespace velmiros::runtime::media
