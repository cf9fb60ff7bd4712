// Constant-time comparison, HMAC and hex. The HMAC is made over the base library's SHA-256, not
// the crypto library's: the server derives its operator session key while it starts and checks
// session cookies on requests, and through the crypto library either would open it (its
// configuration, providers and tables: some 3.5 MiB that an idle daemon then keeps resident).
#include "velmiros/api/auth/secret_bytes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "velmiros/base/crypto/sha256.hpp"

namespace velmiros::api {

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  // A key longer than the hash's block is replaced by its digest; a shorter one is padded with
  // zeros to the block.
  std::array<std::uint8_t, kBlock> padded{};
  if (key.size() > kBlock) {
    base::Sha256 hasher;
    hasher.update(key);
    const auto digest = hasher.finish();
    std::copy(digest.begin(), digest.end(), padded.begin());
  } else {
    std::copy(key.begin(), key.end(), padded.begin());
  }
  std::array<char, kBlock> pad{};
  const auto keyed = [&](std::uint8_t with) {
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(padded[i] ^ with);
    return std::string_view(pad.data(), pad.size());
  };
  base::Sha256 inner;
  inner.update(keyed(0x36));
  inner.update(message);
  const auto inner_digest = inner.finish();
  base::Sha256 outer;
  outer.update(keyed(0x5c));
  outer.update(
      std::string_view(reinterpret_cast<const char*>(inner_digest.data()), inner_digest.size()));
  const auto digest = outer.finish();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string to_lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace velmiros::api
