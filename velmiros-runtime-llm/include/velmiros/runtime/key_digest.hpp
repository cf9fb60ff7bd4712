// Digests of byte strings, written as lower-case hexadecimal: SHA-256 tells API keys apart in
// cache keys without keeping the key itself; BLAKE3 names prompt texts and JSON values in
// accounting receipts. And a 64-bit hash that tells prompt blocks and request bodies apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmiros::runtime {

// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The 32-byte BLAKE3 hash (unkeyed) of the bytes, 64 lower-case hexadecimal characters.
std::string blake3_hex(std::string_view bytes);

// SipHash-1-3 with a zero key over the text's bytes and one 0xFF byte.
std::uint64_t hash_block_text(std::string_view text);

}  // namespace velmiros::runtime
