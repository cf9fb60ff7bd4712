// The match of tool names against the entries of tool lists (allow-lists, preset lists).
#pragma once

#include <string_view>

namespace velmiros::types {

// Whether a tool name matches one list entry. The entry is trimmed of white space, both are
// compared without regard to ASCII case, and every "*" in the entry matches any run of
// characters ("browser_*", "*x*", "a*b*c"). Unlike capability_glob_matches, which is
// case-sensitive and lets only one star take effect.
bool tool_matches_pattern(std::string_view pattern, std::string_view name);

}  // namespace velmiros::types
