// Reading a positive decimal setting from the environment with a default.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "velmiros/base/env/env_map.hpp"

namespace velmiros::base {

// One optional "+" and digits only, within 64 bits (0 included); none otherwise.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The value as a decimal number (one optional "+", digits only), or the default when it is
// unset, empty, malformed, too large or 0.
std::uint64_t parse_u64_or(std::optional<std::string_view> text, std::uint64_t fallback);
std::uint64_t env_u64_or(std::string_view name, std::uint64_t fallback,
                         const EnvMap& env = process_env());

}  // namespace velmiros::base
