// Small crypto helpers of the API's credential checks: constant-time comparison, HMAC-SHA256,
// lower-case hex and the canonical Base64 codec of the session tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::api {

// Equal lengths and bytes; every byte pair is examined, only a length difference ends early.
bool constant_time_equals(std::string_view a, std::string_view b);

// The 32-byte HMAC-SHA256 of `message` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view message);

std::string to_lower_hex(std::string_view bytes);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Refuses a length that is not a multiple of four, "=" anywhere but at the end, characters
// outside the alphabet and non-zero unused bits in the last symbol.
std::optional<std::string> base64_decode_canonical(std::string_view text);

// `count` bytes from the operating system's secure random source.
std::string random_bytes(std::size_t count);

}  // namespace velmiros::api
