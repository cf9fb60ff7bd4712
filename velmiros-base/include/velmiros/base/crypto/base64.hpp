// The standard Base64 alphabet with "=" padding, a decoder that takes only the canonical form,
// and bytes from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::base {

std::string base64_encode(std::string_view bytes);
// Refuses a length that is not a multiple of four, "=" anywhere but at the end, characters
// outside the alphabet and non-zero unused bits in the last symbol.
std::optional<std::string> base64_decode_canonical(std::string_view text);

// `count` bytes from the operating system's secure random source; throws when it fails.
std::string random_bytes(std::size_t count);

}  // namespace velmiros::base
