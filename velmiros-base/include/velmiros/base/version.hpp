// The program's version text: the one version that the daemon's announcement, its routes and
// its peers are told.
#pragma once

#include <string_view>

namespace velmiros::base {

inline constexpr std::string_view kVersion = "0.8.0";

}  // namespace velmiros::base
