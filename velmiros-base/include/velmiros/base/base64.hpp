// Base64 with the standard alphabet: session tokens, image blocks and other bytes carried as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::base {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Refuses a length that is not a multiple of four, "=" anywhere but at the end, characters
// outside the alphabet and non-zero unused bits in the last symbol.
std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace velmiros::base
