// Digests, MACs and AES-CBC for the platforms' callbacks, on the crypto library.
#include "velmiros/channels/types/platform_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>

namespace velmiros::channels {
namespace {

// Wraps OpenSSL's digests, HMAC and AES-256-CBC, and adds a comparison without early exit and a
// base64 decoder that takes no padding. Data goes in as string views and comes out as byte
// strings. The two public AES functions share aes_cbc, which checks sizes and reports plain text
// errors that they turn into ChannelError. No state is kept between calls.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kKeyBytes = 32;

// An empty view may hold a null pointer, which OpenSSL can take to mean that no argument was
// given. A real address with length 0 avoids that.
const unsigned char* bytes_of(std::string_view text) {
  static const unsigned char kEmpty = 0;
  return text.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(text.data());
}

// The buffer fits the largest digest; length tells how much of it this one filled.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes_of(data), data.size(), out, &length, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// Runs one pass in either direction: encrypt is 1 to encrypt and 0 to decrypt. Sizes are checked
// first so that the caller learns which input was wrong.
std::expected<std::string, std::string> aes_cbc(std::string_view key, std::string_view iv,
                                                std::string_view input, int encrypt) {
  if (key.size() != kKeyBytes) return std::unexpected(std::string("AES key must be 32 bytes"));
  if (iv.size() != kBlock) return std::unexpected(std::string("AES IV must be 16 bytes"));
  if (input.size() % kBlock != 0) {
    return std::unexpected(std::string("AES input is not a whole number of blocks"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // OpenSSL may need up to one block more than the input. The string is cut to the bytes written
  // afterwards, so with padding off 48 bytes in give 48 bytes out.
  std::string out(input.size() + kBlock, '\0');
  int written = 0;
  int final_bytes = 0;
  auto* target = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes_of(key), bytes_of(iv),
                        encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), target, &written, bytes_of(input),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), target + written, &final_bytes) != 1) {
    return std::unexpected(std::string("AES-CBC failed"));
  }
  out.resize(static_cast<std::size_t>(written + final_bytes));
  return out;
}

// Gives the 6-bit value in the standard alphabet, or -1 for anything else, '=' included.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Returns the 32 raw bytes of the MAC; hex or base64 is left to the caller.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(data), data.size(), out,
       &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string sha256_bytes(std::string_view data) {
  return digest(EVP_sha256(), data);
}

std::string sha1_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15. A7 becomes "a7",
  // and the 20-byte digest 40 characters.
  for (unsigned char byte : digest(EVP_sha1(), data)) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// Collects the differences of all bytes before deciding, so the time taken does not depend on
// where they lie. Unequal lengths return at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::optional<std::string> base64_decode_unpadded(std::string_view text) {
  // One character alone carries only six bits: no byte can come of it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int value = base64_value(c);
    if (value < 0) return std::nullopt;
    // For "TQ" the values are 19 and 16, so 12 bits hold 1232. Shifting out the lower 4 leaves 77,
    // which is "M"; those 4 bits make no further byte.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

// Padding stays in the result, so the caller must strip whatever its platform adds.
std::expected<std::string, ChannelError> aes_256_cbc_decrypt(std::string_view key,
                                                             std::string_view iv,
                                                             std::string_view ciphertext) {
  auto plain = aes_cbc(key, iv, ciphertext, 0);
  if (!plain) return std::unexpected(ChannelError::crypto(std::move(plain.error())));
  return std::move(*plain);
}

// The plaintext must already be padded to a multiple of 16 bytes; other lengths are refused.
std::expected<std::string, ChannelError> aes_256_cbc_encrypt(std::string_view key,
                                                             std::string_view iv,
                                                             std::string_view plaintext) {
  auto sealed = aes_cbc(key, iv, plaintext, 1);
  if (!sealed) return std::unexpected(ChannelError::crypto(std::move(sealed.error())));
  return std::move(*sealed);
}

}  // namespace velmiros::channels
