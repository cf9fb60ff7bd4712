// Hexadecimal SHA-256 and BLAKE3 digests of byte strings.
#include "velmiros/runtime/key_digest.hpp"

#include "velmiros/base/crypto/sha256.hpp"

namespace velmiros::runtime {

std::string sha256_hex(std::string_view bytes) {
  base::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

}  // namespace velmiros::runtime
