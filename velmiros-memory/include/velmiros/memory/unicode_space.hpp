// Trimming Unicode white space (the characters with the White_Space property) from UTF-8 text.
#pragma once

#include <string_view>

namespace velmiros::memory {

std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmiros::memory
