// Digests of byte strings, written as lower-case hexadecimal: SHA-256 tells API keys apart in
// cache keys without keeping the key itself; BLAKE3 names prompt texts and JSON values in
// accounting receipts.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::runtime {

// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The 32-byte BLAKE3 hash (unkeyed) of the bytes, 64 lower-case hexadecimal characters.
std::string blake3_hex(std::string_view bytes);

}  // namespace velmiros::runtime
