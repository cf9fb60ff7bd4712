// The local speech-to-text engines: whisper.cpp's command-line program (after an ffmpeg
// conversion where needed) and the parakeet-mlx model run by `uv`.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/runtime/media/media_understanding.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/local_voice.hpp"

namespace velmiros::runtime::media {
namespace {

namespace fs = std::filesystem;

// Function-local static: built on the first call, once even when threads call together, then
// shared by the functions below.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::media_understanding");
  return log;
}

// Compared with the raw stderr size, and only after a run without transcript: 200 bytes stay
// unlogged, 201 bytes bring the warning.
constexpr std::size_t kStderrWarnBytes = 200;
// Bounds the excerpt that goes into the log line; the returned error carries the whole trimmed
// stderr instead.
constexpr std::size_t kStderrExcerptChars = 2000;
// What a transcript or an error output of a local engine may hold.
constexpr std::size_t kMaxChildOutputBytes = 4 * 1024 * 1024;

// Returned as a not-configured error when the audio needs a conversion and find_ffmpeg finds no
// program.
constexpr std::string_view kNoFfmpeg =
    "Local whisper-cli does not decode WebM/M4A directly. Install ffmpeg (e.g. "
    "`/opt/homebrew/bin/brew install ffmpeg` on Apple Silicon) or set FFMPEG_PATH to the "
    "binary. Cloud: GROQ_API_KEY / OPENAI_API_KEY.";

// Run with `python3 -c`, so the audio path arrives as sys.argv[1] and is never spliced into the
// source, whatever quotes it holds. The script's one printed JSON object is what
// transcribe_parakeet_mlx parses; its keys must stay in step with the lookups there.
constexpr std::string_view kParakeetScript =
    "\nimport json, sys\n"
    "from parakeet_mlx import from_pretrained\n"
    "model = from_pretrained(\"mlx-community/parakeet-tdt-0.6b-v3\")\n"
    "result = model.transcribe(sys.argv[1])\n"
    "print(json.dumps({\"text\": result.text, \"model\": "
    "\"mlx-community/parakeet-tdt-0.6b-v3\"}))\n";

// Makes a name only and creates no file; the fresh UUID keeps concurrent runs apart. A prefix
// "marlquin_wsp_" and a suffix ".webm" give "marlquin_wsp_<uuid>.webm". When the system names no
// temporary folder, /tmp is used.
fs::path temp_file(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / (std::string(prefix) + base::to_string(base::new_uuid_v4()) + std::string(suffix));
}

// An unset path does nothing, and a file that is missing or cannot be removed is ignored, so
// cleanup never replaces the error that the caller is about to return.
void remove_quietly(const std::optional<fs::path>& path) {
  std::error_code ec;
  if (path) fs::remove(*path, ec);
}

// Loads the whole file into memory. The error is text without the path; callers put their own
// prefix before it.
std::expected<std::string, std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The text joins the system message and its number, for example "No such file or directory (os
    // error 2)".
    return std::unexpected(std::error_code(errno, std::generic_category()).message() +
                           " (os error " + std::to_string(errno) + ")");
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(std::string("read error"));
  return bytes;
}

// Creates the file or replaces its content. A failed write can leave a partial file behind, since
// nothing is removed here.
std::expected<void, std::string> write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message() +
                           " (os error " + std::to_string(errno) + ")");
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a disk that fills up may show only now; the stream is tested
  // after the close for that reason.
  out.close();
  if (!out) return std::unexpected(std::string("write error"));
  return {};
}

// A text file's content, or none when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_bytes(path);
  // An unreadable file and invalid UTF-8 give the same empty result, which lets the caller go on
  // to its next place to look.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return *bytes;
}

// Returns an owned copy, so the result does not depend on how long the viewed text lives.
std::string trimmed(std::string_view text) {
  return std::string(text::trim_white_space(text));
}

// "exit code: 1"; a code with its high bit set in hexadecimal; a child ended by a signal or
// by its time limit says so.
std::string status_text(const base::ChildResult& result) {
  // The order decides when several fields are set: an exit code wins over the time limit, and the
  // time limit wins over a signal.
  if (result.exit_code) {
    // The cast keeps the bit pattern: -1 becomes 0xffffffff and prints as "exit code: 0xffffffff",
    // while 1 prints as "exit code: 1".
    const auto code = static_cast<std::uint32_t>(*result.exit_code);
    if (code & 0x8000'0000u) {
      // The longest text is "0x", eight digits and the terminator, 11 bytes in all.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", code);
      return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(code);
  }
  if (result.timed_out) return "timed out";
  if (result.term_signal) return "signal: " + std::to_string(*result.term_signal);
  return "no exit status";
}

// Shared set-up for ffmpeg, whisper-cli and uv, so that the three run under the same environment
// and output limit; the time limit comes from the caller. It only fills the options, and run_child
// starts the program.
base::ChildOptions child_options(std::string program, std::vector<std::string> args,
                                 std::chrono::milliseconds timeout, std::stop_token stop) {
  base::ChildOptions child;
  child.program = std::move(program);
  child.args = std::move(args);
  // Tool children get the cleared environment: no provider key reaches them.
  child.environment = tools::subprocess_base_env(base::process_env(), {});
  child.max_output_bytes = kMaxChildOutputBytes;
  child.timeout = timeout;
  child.stop = stop;
  return child;
}

// On success the caller owns the returned WAV file and has to remove it. The input file is left
// alone in every case, also on failure.
MediaResult<fs::path> transcode_to_whisper_wav(const fs::path& ffmpeg, const fs::path& input,
                                               const LocalSttLimits& limits, std::stop_token stop) {
  const fs::path output = temp_file("marlquin_wsp_", "_whisper.wav");
  // One channel, 16,000 samples a second and signed 16-bit PCM is the form whisper.cpp works on.
  // -y keeps ffmpeg from asking before it overwrites, and -f wav fixes the container whatever the
  // output name says.
  auto child =
      child_options(ffmpeg.string(),
                    {"-hide_banner", "-loglevel", "error", "-y", "-i", input.string(), "-ac", "1",
                     "-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav", output.string()},
                    limits.ffmpeg, stop);
  auto ran = base::run_child(child);
  if (!ran) return std::unexpected(MediaError::process("ffmpeg: " + ran.error().text()));
  // ffmpeg speaks to the daemon's own streams, as when it is run by hand: its error lines are
  // the only account of why a conversion failed.
  for (auto [text, stream] : {std::pair{&ran->stdout_text, stdout}, {&ran->stderr_text, stderr}}) {
    // fwrite takes the length from the string, so percent signs and zero bytes in the child's
    // output pass through unchanged.
    if (!text->empty()) std::fwrite(text->data(), 1, text->size(), stream);
  }
  if (!ran->success()) {
    // A conversion that broke off may have left part of a WAV file, and the caller never learns
    // its name on this path.
    remove_quietly(output);
    return std::unexpected(
        MediaError::process("ffmpeg transcoding failed (status " + status_text(*ran) +
                            "). Install ffmpeg (e.g. `brew install ffmpeg`) or use cloud STT."));
  }
  // A good exit status alone is not taken as proof: whisper-cli would otherwise be started on a
  // path that does not exist.
  if (!fs::is_regular_file(output)) {
    return std::unexpected(MediaError::process(std::string("ffmpeg produced no output file")));
  }
  return output;
}

// The text whisper-cli left in "<input>.txt" or "<input stem>.json" when its output was empty.
std::string transcript_from_output_files(const fs::path& whisper_input) {
  std::string transcript;
  // The text name is appended and the JSON name replaces the extension: for "a.wav" these are
  // "a.wav.txt" and "a.json".
  fs::path txt = whisper_input;
  txt += ".txt";
  if (auto content = read_utf8_file(txt)) {
    transcript = trimmed(*content);
    // Removed as soon as it was read, even when it held only white space; in that case the JSON
    // file is tried next.
    remove_quietly(txt);
  }
  if (!transcript.empty()) return transcript;
  fs::path json_path = whisper_input;
  json_path.replace_extension("json");
  if (auto content = read_utf8_file(json_path)) {
    // With exceptions switched off, malformed JSON yields a discarded value and the transcript
    // stays empty.
    auto doc = nlohmann::json::parse(*content, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
      // "transcription" wins whenever it is a string, even an empty one; "text" is tried only if
      // the first is absent or of another type. {"transcription": [], "text": "hi"} gives "hi".
      if (auto t = doc.find("transcription"); t != doc.end() && t->is_string()) {
        transcript = trimmed(t->get_ref<const std::string&>());
      } else if (auto x = doc.find("text"); x != doc.end() && x->is_string()) {
        transcript = trimmed(x->get_ref<const std::string&>());
      }
    }
    remove_quietly(json_path);
  }
  return transcript;
}

// The name reported with the result: "/models/ggml-base.bin" gives "ggml-base.bin". A path that
// ends in a slash has no file name, and a name that is not UTF-8 cannot be reported as text; both
// give "whisper-local".
std::string model_name(const fs::path& model) {
  const std::string name = model.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return "whisper-local";
  return name;
}

}  // namespace

MediaResult<MediaUnderstanding> transcribe_whisper_local(const MediaAttachment& attachment,
                                                         const types::LocalVoiceConfig& local_voice,
                                                         const EnvLookup& env,
                                                         const LocalSttLimits& limits,
                                                         std::stop_token stop) {
  if (!local_voice.whisper_cli)
    return std::unexpected(MediaError::not_configured(std::string("whisper_cli path missing")));
  if (!local_voice.whisper_model) {
    return std::unexpected(MediaError::not_configured(std::string("whisper_model path missing")));
  }
  // The extension follows from the declared MIME type, not from the file's name, with "webm" as
  // the fallback. It decides below whether ffmpeg has to run.
  const std::string ext = audio_extension_for_mime(mime_essence(attachment.mime_type), "webm");
  const fs::path input_copy = temp_file("marlquin_wsp_", "." + ext);
  std::string bytes;
  if (const auto* file = std::get_if<FilePathSource>(&attachment.source)) {
    auto read = read_bytes(file->path);
    if (!read) return std::unexpected(MediaError::io("read audio: " + read.error()));
    bytes = std::move(*read);
  } else if (const auto* url = std::get_if<UrlSource>(&attachment.source)) {
    // This return and the decoding errors come before the copy is written, so they have nothing to
    // clean up.
    return std::unexpected(
        MediaError::invalid_input("URL audio not supported for whisper-local: " + url->url));
  } else {
    // Base64 is the remaining kind of source; std::get would throw if the variant held yet another
    // one.
    auto decoded = base::base64_decode_canonical(std::get<Base64Source>(attachment.source).data);
    if (!decoded)
      return std::unexpected(MediaError::invalid_input(std::string("decode: Invalid input")));
    bytes = std::move(*decoded);
  }
  if (auto written = write_bytes(input_copy, bytes); !written) {
    return std::unexpected(MediaError::io("temp audio: " + written.error()));
  }
  fs::path whisper_input = input_copy;
  // Stays unset when no conversion was needed, which makes its later removal a no-op.
  std::optional<fs::path> transcoded;
  if (!whisper_native_extension(ext)) {
    // Looked up only for types that need it, so audio whisper-cli reads by itself works without
    // ffmpeg installed.
    auto ffmpeg = find_ffmpeg(env);
    if (!ffmpeg) {
      // No guard object owns the copy: from here on a new early return has to remove it by hand,
      // and the converted file too once there is one.
      remove_quietly(input_copy);
      return std::unexpected(MediaError::not_configured(std::string(kNoFfmpeg)));
    }
    logger().info(
        "transcoding audio for whisper-local via ffmpeg (whisper-cli accepts flac/mp3/ogg/wav "
        "only)",
        {{"ext", ext}});
    auto wav = transcode_to_whisper_wav(*ffmpeg, input_copy, limits, stop);
    if (!wav) {
      remove_quietly(input_copy);
      return std::unexpected(wav.error());
    }
    transcoded = *wav;
    whisper_input = *wav;
  }
  // -nt turns timestamps off, so stdout holds the bare text and can be used as the transcript
  // after trimming.
  auto child = child_options(
      local_voice.whisper_cli->string(),
      {"-m", local_voice.whisper_model->string(), "-f", whisper_input.string(), "-nt"},
      limits.whisper, stop);
  auto ran = base::run_child(child);
  if (!ran) {
    remove_quietly(input_copy);
    remove_quietly(transcoded);
    return std::unexpected(MediaError::process("whisper-cli: " + ran.error().text()));
  }
  // A run that did not end by itself (time limit, stop, a crash) is a failure even when it
  // printed part of a transcript.
  const bool ended_itself = ran->exit_code.has_value() && !ran->timed_out && !ran->stopped;
  // Invalid bytes are repaired, not refused. The value of the exit code is not tested: code 1 with
  // text on stdout still counts as a transcript, and code 0 without text is a failure unless an
  // output file supplies it.
  std::string transcript = ended_itself ? trimmed(text::to_valid_utf8(ran->stdout_text)) : "";
  // The names derive from the file whisper-cli was given, which is the converted WAV after an
  // ffmpeg run.
  if (transcript.empty() && ended_itself) transcript = transcript_from_output_files(whisper_input);
  const std::string stderr_text = text::to_valid_utf8(ran->stderr_text);
  if (transcript.empty() && ran->stderr_text.size() > kStderrWarnBytes) {
    logger().warn("whisper-cli: empty transcript; stderr excerpt may indicate decode issues",
                  {{"stderr", std::string(text::utf8_prefix(stderr_text, kStderrExcerptChars))}});
  }
  remove_quietly(input_copy);
  remove_quietly(transcoded);
  if (transcript.empty()) {
    return std::unexpected(MediaError::process("whisper-local returned no text (status " +
                                               status_text(*ran) +
                                               "). stderr: " + trimmed(stderr_text)));
  }
  return MediaUnderstanding{MediaKind::Audio, std::move(transcript), "whisper-local",
                            model_name(*local_voice.whisper_model)};
}

// Unlike the whisper path, an audio file is handed over where it lies, and only inline data goes
// through a temporary file. A run must exit with success and print one JSON object with a
// non-empty "text"; anything less is an error.
MediaResult<MediaUnderstanding> transcribe_parakeet_mlx(const MediaAttachment& attachment,
                                                        const LocalSttLimits& limits,
                                                        std::stop_token stop) {
  fs::path audio_path;
  std::optional<fs::path> temporary;
  if (const auto* file = std::get_if<FilePathSource>(&attachment.source)) {
    audio_path = file->path;
  } else if (const auto* url = std::get_if<UrlSource>(&attachment.source)) {
    return std::unexpected(
        MediaError::invalid_input("URL audio not supported for parakeet-mlx: " + url->url));
  } else {
    const auto& inline_data = std::get<Base64Source>(attachment.source);
    auto decoded = base::base64_decode_canonical(inline_data.data);
    if (!decoded)
      return std::unexpected(
          MediaError::invalid_input(std::string("Failed to decode base64 audio: Invalid input")));
    // The type is read from the inline data itself here, and the fallback is "wav".
    const std::string ext = audio_extension_for_mime(mime_essence(inline_data.mime_type), "wav");
    audio_path = temp_file("marlquin_parakeet_", "." + ext);
    if (auto written = write_bytes(audio_path, *decoded); !written) {
      return std::unexpected(MediaError::io("Failed to write temp audio: " + written.error()));
    }
    // Set only for a file written here, so the removal below cannot touch the caller's own audio.
    temporary = audio_path;
  }
  auto child =
      child_options("uv",
                    {"run", "--with", "parakeet-mlx", "python3", "-c", std::string(kParakeetScript),
                     text::to_valid_utf8(audio_path.string())},
                    limits.parakeet, stop);
  // Added after child_options, because that call sets the whole environment. It makes Python write
  // its output without holding it in a buffer.
  child.environment["PYTHONUNBUFFERED"] = "1";
  auto ran = base::run_child(child);
  // Removed before the outcome is looked at, so none of the returns below needs its own cleanup.
  remove_quietly(temporary);
  if (!ran)
    return std::unexpected(
        MediaError::process("Failed to launch parakeet-mlx: " + ran.error().text()));
  // Tested before success so that the caller gets a timeout error and not a general process
  // failure.
  if (ran->timed_out)
    return std::unexpected(
        MediaError::timeout(std::string("parakeet-mlx timed out after 15 minutes")));
  if (!ran->success()) {
    std::string status_or_error = trimmed(text::to_valid_utf8(ran->stderr_text));
    return std::unexpected(MediaError::process("parakeet-mlx failed: " + status_or_error));
  }
  // Stricter than the whisper path: invalid bytes in the JSON are refused here, not repaired.
  if (!text::is_valid_utf8(ran->stdout_text)) {
    return std::unexpected(
        MediaError::process(std::string("parakeet-mlx non-UTF8: invalid utf-8 sequence")));
  }
  nlohmann::json doc;
  try {
    // The whole output has to be one JSON document; an extra printed line before or after the
    // object fails the parse.
    doc = nlohmann::json::parse(trimmed(ran->stdout_text));
  } catch (const std::exception& error) {
    return std::unexpected(
        MediaError::process("parakeet-mlx parse failed: " + std::string(error.what())));
  }
  const auto text_member = doc.is_object() ? doc.find("text") : doc.end();
  // The order matters: the end iterator must be ruled out before it is dereferenced for the type
  // check.
  if (!doc.is_object() || text_member == doc.end() || !text_member->is_string()) {
    return std::unexpected(MediaError::process(std::string("missing text field")));
  }
  std::string transcript = trimmed(text_member->get_ref<const std::string&>());
  if (transcript.empty()) {
    return std::unexpected(
        MediaError::process(std::string("parakeet-mlx returned empty transcription")));
  }
  // Used only if the output names no model; the script above prints the longer
  // "mlx-community/parakeet-tdt-0.6b-v3", which then replaces it.
  std::string model = "parakeet-tdt-0.6b-v3";
  if (auto m = doc.find("model"); m != doc.end() && m->is_string()) model = *m;
  return MediaUnderstanding{MediaKind::Audio, std::move(transcript), "parakeet-mlx",
                            std::move(model)};
}

}  // namespace velmiros::runtime::media
