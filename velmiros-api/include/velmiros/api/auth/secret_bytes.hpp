// Small crypto helpers of the API's credential checks: constant-time comparison, HMAC-SHA256,
// lower-case hex, random bytes and the canonical Base64 codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/crypto/sha256.hpp"

namespace velmiros::api {

// Equal lengths and bytes; every byte pair is examined, only a length difference ends early.
bool constant_time_equals(std::string_view a, std::string_view b);

std::string to_lower_hex(std::string_view bytes);

using base::base64_decode_canonical;
using base::base64_encode;
using base::hmac_sha256;
using base::random_bytes;

}  // namespace velmiros::api
