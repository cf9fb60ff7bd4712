// Hexadecimal SHA-256 digests of byte strings, and the SipHash of block texts.
#include "velmiros/runtime/key_digest.hpp"

#include <cstdint>

#include "velmiros/base/crypto/sha256.hpp"
#include "vesk/context_compiler/embedder.hpp"

namespace velmiros::runtime {

std::string sha256_hex(std::string_view bytes) {
  base::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::uint64_t hash_block_text(std::string_view text) {
  std::string bytes(text);
  bytes += '\xFF';
  // The context compiler's SipHash-1-3; its default key is the zero key.
  return vesk::context_compiler::siphash13(bytes);
}

}  // namespace velmiros::runtime
