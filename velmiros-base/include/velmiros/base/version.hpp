// The program's version text.
#pragma once

#include <string_view>

namespace velmiros::base {

inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace velmiros::base
