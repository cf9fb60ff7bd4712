// Choosing the provider of speech-to-text and of image descriptions.
#include "velmiros/runtime/media/media_provider.hpp"

#include <filesystem>
#include <system_error>

namespace velmiros::runtime {
namespace {

// Links are followed: an installed program is often a link into its package's folder, and
// refusing it sent the audio to a cloud provider with a local whisper in place.
bool is_regular_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  // With an error code the check doesn't throw; a path that can't be examined counts as no file.
  std::error_code error;
  return std::filesystem::is_regular_file(*path, error);
}

}  // namespace

// Local voice needs the switch and both files, the program and its model. Only their presence is
// tested; nothing is run.
bool local_voice_files_present(const types::LocalVoiceConfig& local_voice) {
  return local_voice.enabled && is_regular_file(local_voice.whisper_cli) &&
         is_regular_file(local_voice.whisper_model);
}

media::MediaResult<std::string> transcription_provider_from_env(
    const types::MediaConfig& media, const types::LocalVoiceConfig& local_voice,
    const EnvLookup& env) {
  // With another provider named, the overload below never reads the flag, so the disk checks are
  // skipped and false is passed.
  if (media.audio_provider && *media.audio_provider != "whisper-local") {
    return transcription_provider_from_env(media.audio_provider, false, env);
  }
  return transcription_provider_from_env(media.audio_provider,
                                         local_voice_files_present(local_voice), env);
}

// A configured name is final: it is returned or refused, with no fallback to another provider.
// Cloud keys are not checked for a named provider. With no name set, the first match wins, local
// files before any cloud key.
media::MediaResult<std::string> transcription_provider_from_env(
    const std::optional<std::string>& audio_provider, bool local_voice_files_present,
    const EnvLookup& env) {
  if (audio_provider) {
    const std::string& name = *audio_provider;
    if (name == "groq" || name == "openai" || name == "parakeet-mlx") return name;
    if (name == "whisper-local") {
      // Failing here keeps audio meant for the local program from going to a cloud service.
      if (local_voice_files_present) return name;
      return std::unexpected(media::MediaError::not_configured(
          "media.audio_provider is 'whisper-local' but [local_voice] whisper_cli/whisper_model "
          "are missing or not files."));
    }
    return std::unexpected(
        media::MediaError::not_configured("Unknown media.audio_provider: " + name +
                                          ". Use whisper-local, parakeet-mlx, groq, or openai."));
  }
  if (local_voice_files_present) return "whisper-local";
  // The presence of the variable decides; its value is not looked at.
  if (env("MARLQUIN_ENABLE_PARAKEET_MLX")) return "parakeet-mlx";
  if (env("GROQ_API_KEY")) return "groq";
  if (env("OPENAI_API_KEY")) return "openai";
  return std::unexpected(media::MediaError::not_configured(
      "No audio transcription provider. Local STT: ensure whisper-cli is installed (e.g. `brew "
      "install whisper-cpp` on macOS) \u2014 the daemon auto-downloads ggml-base.bin to "
      "~/.velmiros/voice/models/ on first run. Or set GROQ_API_KEY / OPENAI_API_KEY, or "
      "MARLQUIN_ENABLE_PARAKEET_MLX."));
}

// The first key found decides, so with both ANTHROPIC_API_KEY and OPENAI_API_KEY set the answer is
// "anthropic". Gemini is accepted under either of two variables.
std::optional<std::string> vision_provider_from_env(const EnvLookup& env) {
  if (env("ANTHROPIC_API_KEY")) return "anthropic";
  if (env("OPENAI_API_KEY")) return "openai";
  if (env("GEMINI_API_KEY") || env("GOOGLE_API_KEY")) return "gemini";
  return std::nullopt;
}

}  // namespace velmiros::runtime
