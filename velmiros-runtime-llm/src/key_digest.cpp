// Hexadecimal SHA-256 digests of byte strings, and the SipHash of block texts.
#include "velmiros/runtime/key_digest.hpp"

#include <array>
#include <cstdint>

#include "velmiros/base/crypto/sha256.hpp"

namespace velmiros::runtime {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

void sip_round(std::array<std::uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

std::uint64_t siphash13_zero_key(std::string_view bytes) {
  std::array<std::uint64_t, 4> v = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL,
                                    0x6c7967656e657261ULL, 0x7465646279746573ULL};
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) {
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    }
    v[3] ^= m;
    sip_round(v);
    v[0] ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = full; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - full));
  }
  v[3] ^= last;
  sip_round(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  base::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::uint64_t hash_block_text(std::string_view text) {
  std::string bytes(text);
  bytes += '\xFF';
  return siphash13_zero_key(bytes);
}

}  // namespace velmiros::runtime
