// The log target of configuration loading and of the changes it makes to config.toml.
#pragma once

#include <string_view>

namespace velmiros::kernel {

inline constexpr std::string_view kConfigLogTarget = "velmiros_kernel::config";

}  // namespace velmiros::kernel
