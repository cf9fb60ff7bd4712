// A digest that tells API keys apart in cache keys without keeping the key itself.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::runtime {

// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmiros::runtime
