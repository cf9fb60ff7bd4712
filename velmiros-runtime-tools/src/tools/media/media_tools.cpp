// The media tools' handlers: image inspection, image description, transcription and speech.
#include "velmiros/runtime/tools/media/media_tools.hpp"

#include <ctime>
#include <fstream>
#include <system_error>

#include "tools/tool_input.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/media/media_engine.hpp"
#include "velmiros/runtime/media/media_provider.hpp"
#include "velmiros/runtime/media/tts.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/runtime/tools/media/canvas_html.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Files up to and including 524288 bytes are encoded whole by image_analyze; one byte more
// switches to the short preview.
constexpr std::size_t kPreviewWholeUpTo = 0x80000;
// Once a file is over the limit only its first 65536 bytes are encoded, which keeps the reply to
// roughly 87,000 base64 characters however large the image is.
constexpr std::size_t kPreviewBytes = 0x10000;
constexpr std::string_view kNoMediaEngine =
    "Media engine not available. Check media configuration.";
constexpr std::string_view kVisionNote =
    "Vision analysis requires a vision-capable LLM. The base64 data is included for downstream "
    "processing.";
constexpr std::string_view kInvalidFileId =
    "Invalid file_id: expected the upload UUID from the message (format "
    "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx). If you used the display filename such as voice_…"
    ".webm, use the file_id from the **Voice/audio attachments** block instead — not the "
    "synthetic name.";

std::string os_error(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

// Loads the whole file into memory. The error is only the system's text, so each caller puts its
// own prefix in front, such as "Failed to read audio file: ".
std::expected<std::string, std::string> read_file_bytes(const fs::path& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed on POSIX systems, so it is refused here with a
  // clear cause before the stream is tried.
  if (fs::is_directory(path, ec)) return std::unexpected(os_error(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(os_error(EIO));
  return bytes;
}

// The text after the last "." of the file name; none for "x", ".x" and "..".
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return "";
  // Only the last part counts: "a.tar.gz" gives "gz", and "x." gives an empty string just as a
  // name without a dot does.
  std::string ext = name.substr(dot + 1);
  // The extension ends up in error texts, so one that is not valid UTF-8 is treated as if there
  // were none.
  return text::is_valid_utf8(ext) ? ext : "";
}

// Changes ASCII letters only and does not depend on the locale; bytes of multi-byte UTF-8
// characters pass through as they are.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The caller must have checked that at + 3 is inside the view, since indexing is unchecked. Each
// char goes through uint8_t first; otherwise a byte such as 0x89 could be sign-extended and set
// all the higher bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) |
         (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
// High byte first: 0x02 0x80 gives 2 * 256 + 128 = 640. The caller guarantees two readable bytes.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint32_t(std::uint8_t(b[at + 1]));
}
// Low byte first: 0x80 0x02 gives 640, the reverse order of be16.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16);
}

// Units are powers of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KB". Megabytes are the largest
// unit, so bigger files just get a larger number.
std::string human_size(std::uint64_t n) {
  char buffer[64];
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1f KB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(n) / (1024.0 * 1024.0));
  }
  return buffer;
}

std::string pretty(const json& value) {
  // Without the replace handler, dump throws on a string that is not valid UTF-8; here the bad
  // bytes become replacement characters and the tool still answers.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // gmtime_r fills the caller's struct, so tools running on several threads do not share the
  // static buffer that gmtime uses.
  gmtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &parts);
  return buffer;
}

// Replaces an existing file's content and creates no directories, so the callers make the folder
// first.
std::expected<void, std::string> write_file_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(os_error(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the check comes after it; a disk that fills up during
  // the last flush would otherwise pass as success.
  out.close();
  if (!out) return std::unexpected(os_error(EIO));
  return {};
}

media::MediaAttachment inline_attachment(const std::string& mime, const std::string& bytes,
                                         media::MediaKind kind) {
  // The size is that of the raw bytes, not of the base64 text, which is about a third longer.
  return {mime, media::Base64Source{base::base64_encode(bytes), mime}, bytes.size(), kind};
}

// Expects the extension in lower case and without its dot. An unknown one gives an empty view, and
// the callers differ on that: media_transcribe refuses the file, speech_to_text falls back to
// audio/mpeg.
std::string_view audio_mime_for_extension(std::string_view ext) {
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "m4a") return "audio/mp4";
  if (ext == "flac") return "audio/flac";
  if (ext == "webm") return "audio/webm";
  return {};
}

// A speech format becomes a file extension: letters and digits only, so that no copy can be
// named outside its folder.
bool is_plain_format(std::string_view format) {
  // An empty format would leave a file name ending in a bare dot, and the upper bound keeps the
  // name short.
  if (format.empty() || format.size() > 16) return false;
  for (char c : format) {
    // Explicit ASCII ranges avoid isalnum, which depends on the locale and is undefined for
    // negative char values. "mp3" passes, while "a/b" stops at the slash.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// The upload file of a voice upload the calling agent may read.
std::expected<fs::path, std::string> upload_file(const std::string& file_id,
                                                 const ToolContext& context) {
  // The id becomes a file name below, so its form is checked before it reaches the permission
  // callback or the path.
  if (!base::parse_uuid_any_form(file_id)) return std::unexpected(std::string(kInvalidFileId));
  // Access is denied by default: a context without an uploads folder or without the permission
  // callback gets the same answer as a callback that says no.
  if (!context.uploads_dir || !context.may_read_upload || !context.may_read_upload(file_id)) {
    return std::unexpected("Access denied: upload '" + file_id +
                           "' is not an upload of this agent's conversation");
  }
  return *context.uploads_dir / file_id;
}

// Passes the context's stop signal on to the engine, and turns either the result or the engine's
// error into the tool's reply.
ToolResult transcribed(const media::MediaEngine& engine, const media::MediaAttachment& input,
                       const ToolContext& context) {
  auto heard = engine.transcribe_audio(input, context.stop);
  if (!heard) return std::unexpected(heard.error().text());
  return media::media_understanding_json(*heard);
}

}  // namespace

// Goes by the leading bytes and ignores the file name, so a PNG named "a.jpg" is reported as
// "png". The names returned here are the ones image_dimensions compares against.
std::string_view detect_image_format(std::string_view b) {
  if (b.size() < 4) return "unknown";
  if (b.substr(0, 4) == "\x89PNG") return "png";
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return "jpeg";
  if (b.substr(0, 4) == "GIF8") return "gif";
  // RIFF is a container that also holds other content such as WAV audio, so the tag at offset 8
  // has to match too.
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  if (b.substr(0, 2) == "BM") return "bmp";
  // The length is given explicitly because the pattern starts with a zero byte; built from the
  // bare literal, the view would be empty.
  if (b.substr(0, 4) == std::string_view("\0\0\1\0", 4)) return "ico";
  return "unknown";
}

// Returns width, then height, read from the header without decoding the image. Formats with no
// branch here, such as webp and ico, give nullopt, as does a header that is cut short.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(std::string_view b,
                                                                        std::string_view format) {
  if (format == "png") {
    if (b.size() < 24) return std::nullopt;
    return std::pair{be32(b, 16), be32(b, 20)};
  }
  if (format == "gif") {
    if (b.size() < 10) return std::nullopt;
    return std::pair{le16(b, 6), le16(b, 8)};
  }
  if (format == "bmp") {
    if (b.size() < 26) return std::nullopt;
    return std::pair{le32(b, 18), le32(b, 22)};
  }
  if (format != "jpeg" || b.size() < 4) return std::nullopt;
  // Skips the two-byte start marker, then walks from segment to segment until a frame header turns
  // up.
  std::size_t at = 2;
  while (at + 1 < b.size()) {
    if (std::uint8_t(b[at]) != 0xFF) {
      ++at;
    } else if ((std::uint8_t(b[at + 1]) & 0xFC) == 0xC0 && at + 9 < b.size()) {
      return std::pair{be16(b, at + 7), be16(b, at + 5)};
    } else if (at + 3 < b.size()) {
      // The stored length counts its own two bytes but not the marker, hence the extra 2. With a
      // length of 16 at offset 2, the next marker is at 2 + 2 + 16 = 20. The step is at least 2,
      // so the loop ends even on a zero length.
      at += 2 + be16(b, at + 2);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

ToolResult image_analyze(const json& input, const ToolContext& context) {
  auto path = string_member(input, "path");
  if (!path) return std::unexpected(std::string("Missing 'path' parameter"));
  std::string prompt = string_member(input, "prompt").value_or("");
  auto resolved = validate_tool_path(*path, context, "image_analyze");
  if (!resolved) return std::unexpected(resolved.error().text());
  auto bytes = read_file_bytes(*resolved);
  // The message names the path as the caller gave it, not the resolved one.
  if (!bytes) return std::unexpected("Failed to read image '" + *path + "': " + bytes.error());
  const std::string_view format = detect_image_format(*bytes);
  json result;
  result["path"] = *path;
  result["format"] = format;
  result["file_size_bytes"] = bytes->size();
  result["file_size_human"] = human_size(bytes->size());
  // Width and height are left out of the reply when they cannot be read; the call still succeeds.
  if (auto size = image_dimensions(*bytes, format)) {
    result["width"] = size->first;
    result["height"] = size->second;
  }
  // The prompt is only echoed back with a note; no model is asked here.
  if (!prompt.empty()) {
    result["prompt"] = prompt;
    result["note"] = kVisionNote;
  }
  if (bytes->size() > kPreviewWholeUpTo) {
    // The marker follows the base64 text in the same string, so a consumer must cut it off before
    // decoding.
    result["base64_preview"] =
        base::base64_encode(std::string_view(*bytes).substr(0, kPreviewBytes)) +
        "... [truncated, " + std::to_string(bytes->size()) + " total bytes]";
  } else {
    result["base64_preview"] = base::base64_encode(*bytes);
  }
  return pretty(result);
}

// Has no successful outcome: the checks run from the cheapest input errors to the missing
// provider, so that the caller learns the most specific reason.
ToolResult media_describe(const json& input, const ToolContext& context) {
  if (!context.media) return std::unexpected(std::string(kNoMediaEngine));
  auto path = string_member(input, "path");
  if (!path) return std::unexpected(std::string("Missing 'path' parameter"));
  // Tested on the path as given, because once it is resolved a ".." component may no longer be
  // visible.
  if (has_parent_component(*path)) return std::unexpected(std::string(kTraversalDenied));
  auto resolved = validate_tool_path(*path, context, "media_describe");
  if (!resolved) return std::unexpected(resolved.error().text());
  auto bytes = read_file_bytes(*resolved);
  if (!bytes) return std::unexpected("Failed to read image file: " + bytes.error());
  // The type comes from the extension here, not from the content as in image_analyze; lowering it
  // lets "PHOTO.PNG" count as png.
  const std::string ext = lower(extension_of(*resolved));
  std::string mime;
  if (ext == "png") mime = "image/png";
  if (ext == "jpg" || ext == "jpeg") mime = "image/jpeg";
  if (ext == "gif") mime = "image/gif";
  if (ext == "webp") mime = "image/webp";
  if (ext == "bmp") mime = "image/bmp";
  if (ext == "svg") mime = "image/svg+xml";
  if (mime.empty()) return std::unexpected("Unsupported image format: ." + ext);
  const auto attachment = inline_attachment(mime, *bytes, media::MediaKind::Image);
  if (auto refused = media::check_media_attachment(attachment)) return std::unexpected(*refused);
  const auto& configured = context.media->config().image_provider;
  // A configured provider wins; the environment is consulted only when none is set. The name is
  // used only in the final message.
  const auto provider = configured ? configured : vision_provider_from_env();
  if (!provider) {
    return std::unexpected(std::string(
        "No vision-capable LLM provider configured. Set ANTHROPIC_API_KEY, OPENAI_API_KEY, or "
        "GEMINI_API_KEY"));
  }
  // No vision model is called here, and a made-up description would be taken for the image's
  // content: the call fails and says where a real description comes from.
  return std::unexpected(
      "Image description is not available: media_describe calls no vision "
      "model (provider '" +
      *provider +
      "'). Use image_analyze for the image's format and size, or attach the "
      "image to a chat message for a vision-capable model.");
}

ToolResult media_transcribe(const json& input, const ToolContext& context) {
  if (!context.media) return std::unexpected(std::string(kNoMediaEngine));
  // Trimming makes a value of nothing but white space count as missing. When both are given,
  // file_id wins and path is ignored.
  const std::string file_id(text::trim_white_space(string_member(input, "file_id").value_or("")));
  const std::string path(text::trim_white_space(string_member(input, "path").value_or("")));
  fs::path file;
  std::string mime;
  if (!file_id.empty()) {
    auto upload = upload_file(file_id, context);
    if (!upload) return std::unexpected(upload.error());
    file = *upload;
    const std::string type(
        text::trim_white_space(string_member(input, "content_type").value_or("")));
    // An upload is stored under its bare id, with no extension to go by, so the type comes from
    // the caller, with audio/webm as the default.
    mime = media::mime_essence(type.empty() ? "audio/webm" : type);
  } else if (!path.empty()) {
    if (has_parent_component(path)) return std::unexpected(std::string(kTraversalDenied));
    auto resolved = validate_tool_path(path, context, "media_transcribe");
    if (!resolved) return std::unexpected(resolved.error().text());
    file = *resolved;
    const std::string ext = lower(extension_of(file));
    mime = std::string(audio_mime_for_extension(ext));
    if (mime.empty()) return std::unexpected("Unsupported audio format: ." + ext);
  } else {
    return std::unexpected(std::string(
        "Missing 'path' or 'file_id'. For voice uploads use file_id from the message hint."));
  }
  // Both branches meet here with a checked file and a MIME type that was settled before anything
  // is read.
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected("Failed to read audio file: " + bytes.error());
  return transcribed(*context.media, inline_attachment(mime, *bytes, media::MediaKind::Audio),
                     context);
}

ToolResult speech_to_text(const json& input, const ToolContext& context) {
  if (!context.media) {
    return std::unexpected(std::string("Media engine not available for speech-to-text"));
  }
  auto path = string_member(input, "path");
  if (!path) return std::unexpected(std::string("Missing 'path' parameter"));
  auto resolved = validate_tool_path(*path, context, "speech_to_text");
  if (!resolved) return std::unexpected(resolved.error().text());
  auto bytes = read_file_bytes(*resolved);
  if (!bytes) return std::unexpected("Failed to read audio file: " + bytes.error());
  std::string mime(audio_mime_for_extension(extension_of(*resolved)));
  if (mime.empty()) mime = "audio/mpeg";
  auto heard = context.media->transcribe_audio(
      inline_attachment(mime, *bytes, media::MediaKind::Audio), context.stop);
  if (!heard) return std::unexpected(heard.error().text());
  // Unlike media_transcribe, which returns the engine's result through media_understanding_json,
  // this reply has just three fields, and the transcript is taken from the description.
  json result;
  result["model"] = heard->model;
  result["provider"] = heard->provider;
  result["transcript"] = heard->description;
  return pretty(result);
}

ToolResult text_to_speech(const json& input, const ToolContext& context) {
  if (!context.tts) {
    return std::unexpected(
        std::string("TTS engine not available. Ensure tts.enabled=true in config."));
  }
  auto text = string_member(input, "text");
  if (!text) return std::unexpected(std::string("Missing 'text' parameter"));
  const auto voice = string_member(input, "voice");
  const auto format = string_member(input, "format");
  // Checked before synthesis, so that a malformed format costs no engine call.
  if (format && !is_plain_format(*format)) {
    return std::unexpected("Invalid audio format '" + *format +
                           "': use a format name of letters and digits (for example mp3 or opus)");
  }
  auto speech = context.tts->synthesize_speech(*text, voice, format, context.stop);
  if (!speech) return std::unexpected(speech.error().text());
  // The engine may answer in another format than the one requested, and it is this one that goes
  // into the file names, so it is checked as well.
  if (!is_plain_format(speech->format)) {
    return std::unexpected("Invalid audio format '" + speech->format +
                           "': use a format name of letters and digits (for example mp3 or opus)");
  }
  // Stays null in the reply when there is no workspace. With a workspace, saving is required, and
  // a failure there fails the call.
  json saved_to = nullptr;
  if (context.workspace_root) {
    std::error_code ec;
    const fs::path output_dir = *context.workspace_root / "output";
    fs::create_directories(output_dir, ec);
    if (ec) return std::unexpected("Failed to create output dir: " + ec.message());
    auto target = validate_tool_path("output/tts_" + utc_stamp() + "." + speech->format, context,
                                     "text_to_speech");
    if (!target) return std::unexpected(target.error().text());
    if (auto written = write_file_bytes(*target, speech->audio_data); !written) {
      return std::unexpected("Failed to write audio file: " + written.error());
    }
    saved_to = path_text(*target);
  }
  // The copy for uploads is optional: when the folder or the write fails, audio_url stays null and
  // the speech is still returned.
  json audio_url = nullptr;
  if (context.uploads_dir) {
    std::error_code ec;
    fs::create_directories(*context.uploads_dir, ec);
    const std::string name = base::to_string(base::new_uuid_v4()) + "." + speech->format;
    if (write_file_bytes(*context.uploads_dir / name, speech->audio_data)) {
      audio_url = "/api/uploads/" + name;
    }
  }
  json result;
  result["audio_url"] = audio_url;
  result["duration_estimate_ms"] = speech->duration_estimate_ms;
  result["format"] = speech->format;
  result["provider"] = speech->provider;
  result["saved_to"] = saved_to;
  result["size_bytes"] = speech->audio_data.size();
  return pretty(result);
}

ToolResult canvas_present(const json& input, const ToolContext& context) {
  auto html = string_member(input, "html");
  if (!html) return std::unexpected(std::string("Missing 'html' parameter"));
  const std::string title = string_member(input, "title").value_or("Canvas");
  // Checked before any folder is made, so a refused canvas leaves nothing on disk.
  auto checked = check_canvas_html(*html, kMaxCanvasHtmlBytes);
  if (!checked) return std::unexpected(checked.error().text());
  const std::string canvas_id = base::to_string(base::new_uuid_v4());
  if (context.workspace_root) {
    std::error_code ec;
    // A failure shows in the write below, with its cause.
    fs::create_directories(*context.workspace_root / "output", ec);
  }
  // The first eight characters of the id tell apart canvases made within the same second.
  auto target =
      validate_tool_path("output/canvas_" + utc_stamp() + "_" + canvas_id.substr(0, 8) + ".html",
                         context, "canvas_present");
  if (!target) return std::unexpected(target.error().text());
  std::string document = "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>";
  // The title is plain text from the caller; unescaped, a "</title>" in it would end the element
  // and the rest would be read as markup.
  append_html_escaped(document, title);
  document += "</title></head>\n<body>\n" + sanitize_canvas_html(*checked) + "\n</body>\n</html>";
  if (auto written = write_file_bytes(*target, document); !written) {
    return std::unexpected("Failed to save canvas: " + written.error());
  }
  json result;
  result["canvas_id"] = canvas_id;
  result["saved_to"] = path_text(*target);
  // Counts the whole saved document, including the wrapper and the title, not just the caller's
  // HTML.
  result["size_bytes"] = document.size();
  result["title"] = title;
  return pretty(result);
}

// Names match exactly, including case. An unknown name gives nullptr, which the caller has to test
// before calling.
ToolHandler find_media_tool(std::string_view name) {
  if (name == "canvas_present") return &canvas_present;
  if (name == "image_generate") return &image_generate;
  if (name == "image_analyze") return &image_analyze;
  if (name == "media_describe") return &media_describe;
  if (name == "media_transcribe") return &media_transcribe;
  if (name == "speech_to_text") return &speech_to_text;
  if (name == "text_to_speech") return &text_to_speech;
  return nullptr;
}

}  // namespace velmiros::runtime::tools
