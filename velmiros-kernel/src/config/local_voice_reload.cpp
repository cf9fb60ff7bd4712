// Taking the local-voice section of config.toml into the live local-voice settings.
#include "velmiros/kernel/config/local_voice_reload.hpp"

#include <filesystem>
#include <optional>

#include "text_file.hpp"
#include "velmiros/kernel/config/config.hpp"

namespace velmiros::kernel {

namespace {

// A path the file sets replaces the live one; one it leaves unset keeps what the daemon
// resolved at start (the voice downloads, the default user-voice folder).
void take_if_set(std::optional<std::filesystem::path>& live,
                 const std::optional<std::filesystem::path>& loaded) {
  if (loaded) live = loaded;
}

void apply_local_voice(types::LocalVoiceConfig& live, const types::LocalVoiceConfig& loaded) {
  live.enabled = loaded.enabled;
  live.auto_download = loaded.auto_download;
  live.prefer_macos_say = loaded.prefer_macos_say;
  live.custom_piper_voice = loaded.custom_piper_voice;
  live.preferred_say_voice = loaded.preferred_say_voice;
  live.kokoro.enabled = loaded.kokoro.enabled;
  live.kokoro.auto_download = loaded.kokoro.auto_download;
  live.kokoro.voice = loaded.kokoro.voice;
  take_if_set(live.whisper_cli, loaded.whisper_cli);
  take_if_set(live.whisper_model, loaded.whisper_model);
  take_if_set(live.piper_binary, loaded.piper_binary);
  take_if_set(live.piper_voice, loaded.piper_voice);
  take_if_set(live.custom_voices_dir, loaded.custom_voices_dir);
  take_if_set(live.kokoro.model_path, loaded.kokoro.model_path);
  take_if_set(live.kokoro.voices_dir, loaded.kokoro.voices_dir);
}

}  // namespace

std::expected<void, ConfigError> reload_local_voice_config(ReloadableKernel& kernel) {
  const std::filesystem::path path = kernel.boot_config().home_dir / "config.toml";
  types::LocalVoiceConfig loaded;
  if (has_metadata(path)) {
    auto config = load_config_checked(path);
    if (!config) {
      return std::unexpected(
          ConfigError::of(ConfigErrorKind::Load, std::move(config.error().message)));
    }
    loaded = std::move(config->local_voice);
  }
  kernel.update_local_voice(
      [&](types::LocalVoiceConfig& live) { apply_local_voice(live, loaded); });
  return {};
}

}  // namespace velmiros::kernel
