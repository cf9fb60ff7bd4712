// The digests, MACs and ciphers that the platforms' signed and encrypted callbacks use, and
// the comparison that keeps a signature check's time independent of where the texts differ.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

// The 32 raw bytes of HMAC-SHA256(key, data).
std::string hmac_sha256(std::string_view key, std::string_view data);
// The 32 raw bytes of SHA-256(data).
std::string sha256_bytes(std::string_view data);
// SHA-1(data) as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view data);

// Whether both texts are equal; every byte pair is examined when the lengths agree.
bool constant_time_equal(std::string_view a, std::string_view b);

// Standard-alphabet Base64 without "=" padding; the unused bits of the last character are
// ignored. Nothing for any other character or an impossible length.
std::optional<std::string> base64_decode_unpadded(std::string_view text);

// AES-256-CBC over whole blocks without padding (the callers remove or add their own); the
// error names what was wrong (a key or IV of the wrong size, a partial block).
std::expected<std::string, ChannelError> aes_256_cbc_decrypt(std::string_view key,
                                                             std::string_view iv,
                                                             std::string_view ciphertext);
std::expected<std::string, ChannelError> aes_256_cbc_encrypt(std::string_view key,
                                                             std::string_view iv,
                                                             std::string_view plaintext);

}  // namespace velmiros::channels
