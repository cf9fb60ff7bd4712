// SHA-256 computed here rather than through the crypto library: hashing a few short texts (the
// audit chain) then needs none of that library's start-up (its configuration, providers and
// algorithm tables), which otherwise stays in memory for the daemon's whole life.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmiros::base {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything given so far; the hasher is not to be used afterwards.
  std::array<std::uint8_t, 32> finish();
  // The same as 64 lowercase hexadecimal digits.
  std::string finish_hex();

 private:
  void block(const std::uint8_t* data);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;  // bytes given
};

// The 32-byte HMAC-SHA256 of `message` under `key` (RFC 2104): a key longer than the hash's
// 64-byte block is hashed first, a shorter one padded with zeros.
std::string hmac_sha256(std::string_view key, std::string_view message);

}  // namespace velmiros::base
