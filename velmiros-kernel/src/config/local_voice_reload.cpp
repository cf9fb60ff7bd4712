// Replacing the live local-voice settings from config.toml.
#include "velmiros/kernel/config/local_voice_reload.hpp"

#include "text_file.hpp"
#include "velmiros/kernel/config/config.hpp"

namespace velmiros::kernel {

std::expected<void, ConfigError> reload_local_voice_config(ReloadableKernel& kernel) {
  const std::filesystem::path path = kernel.boot_config().home_dir / "config.toml";
  if (!has_metadata(path)) {
    kernel.replace_local_voice(types::LocalVoiceConfig{});
    return {};
  }
  auto loaded = load_config_checked(path);
  if (!loaded) {
    return std::unexpected(
        ConfigError::of(ConfigErrorKind::Load, std::move(loaded.error().message)));
  }
  kernel.replace_local_voice(loaded->local_voice);
  return {};
}

}  // namespace velmiros::kernel
