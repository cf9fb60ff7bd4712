// Local speech output: the readiness checks of the `[local_voice]` files and Piper runs.
#include "velmiros/runtime/media/local_voice.hpp"

#include <unistd.h>

#include <fstream>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/local_voice.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;

// 10,485,760 bytes: a WAV file of exactly this size is still accepted. It is compared after the
// file has been read into memory.
constexpr std::size_t kMaxPiperWavBytes = 10 * 1024 * 1024;
constexpr std::size_t kWavHeaderBytes = 43;  // a file of this size or less holds no audio
// Counted in bytes after the repair to valid UTF-8, and used only for the error message.
constexpr std::size_t kPiperErrorBytes = 400;
// Piper speaks a chat reply in seconds; a program that hangs is ended.
constexpr std::chrono::seconds kPiperTimeout{120};

// An unset path and a path that cannot be examined both count as no file; the error_code overload
// keeps the check from throwing.
bool is_file(const std::optional<fs::path>& path) {
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

bool blank(std::string_view text) {
  return text::trim_white_space(text).empty();
}

// An estimate from the text, not a measurement of the audio: 400 ms a word with a floor of 500 ms.
// One word gives 500, two give 800 and ten give 4,000; a long text without white space counts as
// one word.
std::uint64_t estimated_duration_ms(std::string_view text) {
  return std::max<std::uint64_t>(text::split_white_space(text).size() * 400, 500);
}

// The child's error output as text, cut to its first 400 bytes on a character boundary.
std::string decoded_error(std::string_view bytes) {
  // Repaired first and cut second, so the cut works on valid text. If a three-byte character
  // starts at byte 399, the result ends after 399 bytes.
  const std::string text = text::to_valid_utf8(bytes);
  return text.substr(0, text::floor_char_boundary(text, kPiperErrorBytes));
}

}  // namespace

// Readiness is judged by files alone: the model and "<voices_dir>/<voice>.bin" for the configured
// voice have to exist. Nothing is loaded or run.
bool kokoro_assets_ready(const types::LocalVoiceConfig& config) {
  const auto& kokoro = config.kokoro;
  return kokoro.enabled && is_file(kokoro.model_path) && kokoro.voices_dir &&
         is_file(*kokoro.voices_dir / (kokoro.voice + ".bin"));
}

// A custom voice needs both its name and its folder: "anna" in "/v" means "/v/anna.onnx". If that
// file is absent the configured piper_voice is returned, unchecked and possibly unset, so callers
// test the result.
std::optional<fs::path> local_tts_voice_model_path(const types::LocalVoiceConfig& config) {
  if (config.custom_piper_voice && config.custom_voices_dir) {
    fs::path custom = *config.custom_voices_dir / (*config.custom_piper_voice + ".onnx");
    if (is_file(custom)) return custom;
  }
  return config.piper_voice;
}

// Checks the same path that synthesize_piper will use, so a missing custom voice does not stop a
// configured standard one.
bool local_tts_voice_ready(const types::LocalVoiceConfig& config) {
  return config.enabled && is_file(config.piper_binary) &&
         is_file(local_tts_voice_model_path(config));
}

bool local_voice_ready(const types::LocalVoiceConfig& config) {
  return kokoro_assets_ready(config) || local_tts_voice_ready(config);
}

// The text goes in through stdin, and the audio comes back through a temporary WAV file that is
// read whole and then deleted. The returned string holds the bytes of that file, not text.
media::MediaResult<std::string> synthesize_piper(std::string_view text,
                                                 const types::LocalVoiceConfig& config,
                                                 std::stop_token stop) {
  if (blank(text))
    return std::unexpected(media::MediaError::invalid_input(std::string("Text cannot be empty")));
  // Must come before the program path is dereferenced below: readiness includes that piper_binary
  // is set and is a file.
  if (!local_tts_voice_ready(config)) {
    return std::unexpected(media::MediaError::not_configured(std::string(
        "Piper is not configured: set [local_voice] enabled=true, piper_binary, and piper_voice "
        "(or upload one in Settings → Voice).")));
  }
  // The lookup runs again and consults the disk again, so its result is tested once more before
  // use.
  auto model = local_tts_voice_model_path(config);
  if (!model)
    return std::unexpected(media::MediaError::not_configured(
        std::string("Piper voice path missing after readiness check")));
  std::error_code ec;
  const fs::path output = fs::temp_directory_path(ec) /
                          ("marlquin_piper_" + base::to_string(base::new_uuid_v4()) + ".wav");

  base::ChildOptions child;
  child.program = config.piper_binary->string();
  child.args = {"--model", model->string(), "--output_file", output.string()};
  // The cleared environment of every tool child: no provider key or other daemon secret.
  child.environment = tools::subprocess_base_env(base::process_env(), {});
  // A Piper folder may carry its own speech data: for "/opt/piper/piper" the folder
  // "/opt/piper/espeak-ng-data" is used if it exists. Otherwise the variable is not set here.
  if (const fs::path espeak = config.piper_binary->parent_path() / "espeak-ng-data";
      fs::is_directory(espeak, ec)) {
    child.environment["ESPEAK_DATA_PATH"] = espeak.string();
  }
  // Sent as input, not as an argument, so a text that starts with a dash is not read as an option
  // and argument length limits do not apply.
  child.stdin_data = std::string(text);
  child.timeout = kPiperTimeout;
  child.stop = stop;
  auto ran = base::run_child(child);
  if (!ran)
    return std::unexpected(
        media::MediaError::process("failed to spawn piper: " + ran.error().text()));
  // Tested before the exit status: when Piper did not take the whole text, that error is reported
  // even if the program also failed.
  if (ran->stdin_error) {
    fs::remove(output, ec);
    return std::unexpected(
        media::MediaError::process("piper stdin: " + ran->stdin_error->message()));
  }
  if (!ran->success()) {
    fs::remove(output, ec);
    const std::string status = ran->exit_code ? "exit status: " + std::to_string(*ran->exit_code)
                               : ran->term_signal ? "signal: " + std::to_string(*ran->term_signal)
                                                  : std::string("no exit status");
    return std::unexpected(media::MediaError::process("piper exited with " + status + ": " +
                                                      decoded_error(ran->stderr_text)));
  }
  std::ifstream in(output, std::ios::binary);
  if (!in) {
    fs::remove(output, ec);
    return std::unexpected(media::MediaError::io("read piper wav: cannot open " + output.string()));
  }
  std::string audio((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // Removed before the size checks, so both refusals below leave no file behind.
  fs::remove(output, ec);
  if (audio.size() > kMaxPiperWavBytes)
    return std::unexpected(media::MediaError::process(std::string("Piper output too large")));
  if (audio.size() <= kWavHeaderBytes) {
    return std::unexpected(
        media::MediaError::process(std::string("piper produced empty / truncated audio")));
  }
  return audio;
}

// Speech comes from Piper alone; a success returns at once and drops the notes. On failure the
// notes explain for each engine why it gave nothing.
media::MediaResult<SpokenReply> synthesize_local_tts(std::string_view text,
                                                     const types::LocalVoiceConfig& config,
                                                     std::stop_token stop) {
  if (blank(text))
    return std::unexpected(media::MediaError::invalid_input(std::string("Text cannot be empty")));
  std::vector<std::string> notes;
  if (kokoro_assets_ready(config)) {
    notes.push_back(
        kokoro_assets_ready(config)
            ? "kokoro: Kokoro inference is not yet wired in this build (assets are downloaded — "
              "falling back to Piper / say). Track velmiros#kokoro-tts for the inference rollout."
            : "kokoro: kokoro assets not yet downloaded");
  }
  if (local_tts_voice_ready(config)) {
    auto audio = synthesize_piper(text, config, stop);
    if (audio) {
      SpokenReply reply;
      reply.audio = std::move(*audio);
      // Computed from the text, not read from the WAV header.
      reply.duration_ms = estimated_duration_ms(text);
      return reply;
    }
    // The error kind is lost here: a Piper timeout or crash reaches the caller as text inside a
    // not-configured error.
    notes.push_back("piper: " + audio.error().text());
  } else {
    notes.push_back("piper: not configured (missing piper_binary or piper_voice)");
  }
  std::string joined;
  // The separator goes in only once there is text before it: notes "a" and "b" become "a; b", and
  // a single note stays as it is.
  for (const auto& note : notes) joined += (joined.empty() ? "" : "; ") + note;
  return std::unexpected(media::MediaError::not_configured("local TTS unavailable — " + joined));
}

}  // namespace velmiros::runtime
