// Splitting text into lines: at line feeds, a carriage return before a line feed going with it.
#pragma once

#include <string_view>
#include <vector>

namespace velmiros::text {

// The lines of `text`, split at "\n", one "\r" before each "\n" removed; a final "\n" ends the
// last line rather than starting an empty one, so "" has no lines and "a\n" one. A "\r" at the
// very end (no "\n" after it) stays on the last line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velmiros::text
