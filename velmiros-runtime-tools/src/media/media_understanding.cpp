// Media records, the MIME checks and file-type table of media attachments, and the ffmpeg lookup.
#include "velmiros/runtime/media/media_understanding.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/home_dir.hpp"

namespace velmiros::runtime::media {
namespace {

namespace fs = std::filesystem;

// Holds the rules that decide whether a media attachment is accepted, and the helpers around them.
// check_media_attachment reduces the declared MIME type with mime_essence, looks up the rule for
// the media kind and compares type and size against it. The extension helpers work on such reduced
// values, and find_ffmpeg tries a fixed sequence of places until one holds a regular file. The
// functions keep no changing state; the environment is reached through the lookup passed in.
struct KindRule {
  std::array<std::string_view, 7> essences;
  std::uint64_t limit;
};

constexpr std::uint64_t kMiB = 1024 * 1024;

// Returns a reference to a static rule, so callers may keep it. Lists shorter than seven leave
// empty entries at the end, which readers must skip.
const KindRule& kind_rule(MediaKind kind) {
  static const KindRule kImage{{"image/png", "image/gif", "image/jpeg", "image/webp"}, 10 * kMiB};
  static const KindRule kAudio{{"audio/wav", "audio/x-wav", "audio/ogg", "audio/mp4", "audio/mpeg",
                                "audio/webm", "audio/flac"},
                               20 * kMiB};
  static const KindRule kVideo{{"video/mp4", "video/webm", "video/quicktime"}, 50 * kMiB};
  switch (kind) {
    case MediaKind::Image:
      return kImage;
    case MediaKind::Audio:
      return kAudio;
    case MediaKind::Video:
      break;
  }
  // Video is returned after the switch, so the function has a result for any value of the enum.
  return kVideo;
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The first entry of the search path that holds a regular file named `name`.
std::optional<fs::path> search_path(std::string_view name, const EnvLookup& env) {
  // Walks the colon-separated entries in order. For "/usr/bin::/opt/bin" the entries are
  // "/usr/bin", an empty one that is skipped, and "/opt/bin".
  const auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (names_regular_file(candidate)) return candidate;
    }
    // No colon left means the entry just tried was the last one.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string_view media_kind_title(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image:
      return "Image";
    case MediaKind::Audio:
      return "Audio";
    case MediaKind::Video:
      break;
  }
  return "Video";
}

std::string_view media_kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image:
      return "image";
    case MediaKind::Audio:
      return "audio";
    case MediaKind::Video:
      break;
  }
  return "video";
}

// The ordered JSON type writes the keys in the order they are set here.
std::string media_understanding_json(const MediaUnderstanding& result) {
  nlohmann::ordered_json out;
  out["media_type"] = media_kind_name(result.media_type);
  out["description"] = result.description;
  out["provider"] = result.provider;
  out["model"] = result.model;
  return out.dump(2);
}

// Reduces a MIME type to the form the tables use: "Audio/OGG ; codecs=opus" becomes "audio/ogg".
// The second trim removes the space before the semicolon, and without a semicolon the whole text
// is kept. Only ASCII letters are lowered, so the locale has no effect.
std::string mime_essence(std::string_view mime_type) {
  std::string_view text = text::trim_white_space(mime_type);
  text = text::trim_white_space(text.substr(0, text.find(';')));
  std::string essence(text);
  for (char& c : essence) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return essence;
}

// Returns the reason for a refusal, or nothing when the attachment is accepted. The size compared
// is the one recorded in the attachment; no data is read here.
std::optional<std::string> check_media_attachment(const MediaAttachment& attachment) {
  const std::string essence = mime_essence(attachment.mime_type);
  const KindRule& rule = kind_rule(attachment.media_type);
  bool accepted = false;
  for (std::string_view allowed : rule.essences) {
    // Without the test for empty entries, an attachment with no MIME type would match the unused
    // places in the image and video lists.
    if (!allowed.empty() && allowed == essence) accepted = true;
  }
  if (!accepted) {
    return "Unsupported MIME type '" + std::string(text::trim_white_space(attachment.mime_type)) +
           "' for " + std::string(media_kind_title(attachment.media_type)) + " media";
  }
  // The limit itself is allowed: audio of 20971520 bytes passes and one byte more is refused.
  if (attachment.size_bytes > rule.limit) {
    return std::string(media_kind_name(attachment.media_type)) +
           " file too large: " + std::to_string(attachment.size_bytes) + " bytes (max " +
           std::to_string(rule.limit) + " bytes)";
  }
  return std::nullopt;
}

// Compares exactly, so the type must already have gone through mime_essence.
std::string audio_extension_for_mime(std::string_view essence, std::string_view fallback) {
  if (essence == "audio/wav" || essence == "audio/x-wav") return "wav";
  if (essence == "audio/mp3" || essence == "audio/mpeg") return "mp3";
  if (essence == "audio/ogg") return "ogg";
  if (essence == "audio/flac") return "flac";
  if (essence == "audio/mp4" || essence == "audio/m4a") return "m4a";
  if (essence == "audio/webm") return "webm";
  return std::string(fallback);
}

// Takes the extension without its dot, in any letter case: "WAV" matches and ".wav" does not.
bool whisper_native_extension(std::string_view extension) {
  const std::string lower = text::unicode_lower(extension);
  return lower == "flac" || lower == "wav" || lower == "mp3" || lower == "ogg";
}

std::optional<fs::path> find_ffmpeg(const EnvLookup& env) {
  // 1. The environment's setting: FFMPEG_BINARY only when FFMPEG_PATH is unset.
  auto setting = env("FFMPEG_PATH");
  // An FFMPEG_PATH that is set but names no file does not bring FFMPEG_BINARY into play; the
  // search moves on to the home folder.
  if (!setting) setting = env("FFMPEG_BINARY");
  if (setting) {
    fs::path candidate(std::string(text::trim_white_space(*setting)));
    if (names_regular_file(candidate)) return candidate;
  }
  // 2. The copy the local voice download puts under the home folder.
  types::HomeEnvironment home_env{env("VELMIROS_HOME"), env("MARLQUIN_HOME"), env("HOME")};
  if (auto home = types::velmiros_home_dir(home_env)) {
    fs::path candidate = *home / "voice" / "ffmpeg_win" / "bin" / "ffmpeg.exe";
    if (names_regular_file(candidate)) return candidate;
  }
  // 3. The usual install places.
  for (std::string_view place : {"/opt/homebrew/bin/ffmpeg", "/opt/homebrew/opt/ffmpeg/bin/ffmpeg",
                                 "/usr/local/bin/ffmpeg", "/usr/local/opt/ffmpeg/bin/ffmpeg"}) {
    if (names_regular_file(fs::path(place))) return fs::path(place);
  }
  // 4. The program search path: its first match only.
  return search_path("ffmpeg", env);
}

}  // namespace velmiros::runtime::media
