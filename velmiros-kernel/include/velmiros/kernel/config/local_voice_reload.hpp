// The live reload of the local-voice settings alone, so that a voice chosen in the dashboard
// and saved into config.toml applies to the next spoken reply without a restart.
#pragma once

#include <expected>
#include <string>

#include "velmiros/kernel/config/kernel_reload.hpp"

namespace velmiros::kernel {

// Re-reads config.toml from the boot configuration's home directory and takes its `local_voice`
// section into the kernel's live local-voice settings; nothing else of the file is used. The
// switches and voice names are replaced (an unset name clears the live one); a path replaces the
// live one only when the file sets it, so the paths resolved at start stay in effect. Without a
// file the section's defaults are taken the same way. A file that cannot be loaded is an error
// (the loader's text), and the live settings stay as they were.
std::expected<void, ConfigError> reload_local_voice_config(ReloadableKernel& kernel);

}  // namespace velmiros::kernel
