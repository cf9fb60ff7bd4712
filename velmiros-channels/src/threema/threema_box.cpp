// Opening a Threema box: X25519 and Poly1305 from OpenSSL, HSalsa20 and XSalsa20 here (OpenSSL
// has no Salsa20).
#include "velmiros/channels/threema/threema_box.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "velmiros/text/utf8.hpp"

namespace velmiros::channels {
namespace {

// Opens a NaCl-style box and takes the chat text out of it. open_nacl_box agrees a secret with the
// sender's key through x25519, turns it into a message key with two hsalsa20 calls, checks the
// poly1305 tag and only then decrypts with the salsa20_stream bytes. threema_text_of works on the
// decrypted bytes and strips the type byte and the padding. Nothing is kept between calls, and
// each failure comes back as an empty optional without saying which step failed.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kTagBytes = 16;
constexpr unsigned char kTextMessage = 0x01;

using Words = std::array<std::uint32_t, 16>;

// c must stay between 1 and 31, because shifting a 32-bit value by 32 is undefined. The callers
// pass 7, 9, 13 and 18.
std::uint32_t rotl(std::uint32_t v, int c) {
  return (v << c) | (v >> (32 - c));
}

// Lowest byte first, whatever the machine's own byte order: the bytes 65 78 70 61 (hex) load as
// 0x61707865.
std::uint32_t load32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void store32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Each line uses the word changed by the line before it, so the four cannot be reordered. The sums
// wrap modulo 2^32, which the cipher relies on.
void quarter(Words& x, int a, int b, int c, int d) {
  x[b] ^= rotl(x[a] + x[d], 7);
  x[c] ^= rotl(x[b] + x[a], 9);
  x[d] ^= rotl(x[c] + x[b], 13);
  x[a] ^= rotl(x[d] + x[c], 18);
}

void twenty_rounds(Words& x) {
  // One pass is a column round (the first four calls) and a row round (the last four), so ten
  // passes make twenty rounds.
  for (int i = 0; i < 10; ++i) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 5, 9, 13, 1);
    quarter(x, 10, 14, 2, 6);
    quarter(x, 15, 3, 7, 11);
    quarter(x, 0, 1, 2, 3);
    quarter(x, 5, 6, 7, 4);
    quarter(x, 10, 11, 8, 9);
    quarter(x, 15, 12, 13, 14);
  }
}

// The Salsa20 input block: "expand 32-byte k", the key, and 16 bytes of nonce and counter.
Words salsa_input(const unsigned char* key, const unsigned char* sixteen) {
  // The constants sit on the diagonal of the 4 by 4 matrix, the key halves in words 1 to 4 and 11
  // to 14, the nonce and counter in words 6 to 9. The key pointer must have 32 readable bytes and
  // the other one 16.
  Words x{};
  x[0] = 0x61707865;
  x[5] = 0x3320646e;
  x[10] = 0x79622d32;
  x[15] = 0x6b206574;
  for (int i = 0; i < 4; ++i) {
    x[1 + i] = load32(key + 4 * i);
    x[11 + i] = load32(key + 16 + 4 * i);
    x[6 + i] = load32(sixteen + 4 * i);
  }
  return x;
}

std::array<unsigned char, kKeyBytes> hsalsa20(const unsigned char* key,
                                              const unsigned char* sixteen) {
  Words x = salsa_input(key, sixteen);
  twenty_rounds(x);
  std::array<unsigned char, kKeyBytes> out{};
  // Unlike the stream block, HSalsa20 does not add the input words back. It outputs only the
  // diagonal and words 6 to 9, the places where the constants and the 16 input bytes went in.
  const int picked[8] = {0, 5, 10, 15, 6, 7, 8, 9};
  for (int i = 0; i < 8; ++i) store32(out.data() + 4 * i, x[picked[i]]);
  return out;
}

// `length` bytes of the Salsa20 stream of the key and the 8-byte nonce, from block 0.
std::string salsa20_stream(const unsigned char* key, const unsigned char* nonce8,
                           std::size_t length) {
  std::string out;
  // Whole 64-byte blocks are appended, so the string can pass length by up to 63 bytes before it
  // is cut; the extra room avoids a reallocation.
  out.reserve(length + 64);
  std::array<unsigned char, 16> sixteen{};
  std::copy_n(nonce8, 8, sixteen.begin());
  for (std::uint64_t counter = 0; out.size() < length; ++counter) {
    // The block counter fills the last 8 bytes, low byte first, after the 8 nonce bytes.
    for (int i = 0; i < 8; ++i) sixteen[8 + i] = static_cast<unsigned char>(counter >> (8 * i));
    const Words input = salsa_input(key, sixteen.data());
    Words x = input;
    twenty_rounds(x);
    unsigned char block[64];
    // Adding the input words makes the block one-way; without it the rounds could be run backwards
    // to the key.
    for (int i = 0; i < 16; ++i) store32(block + 4 * i, x[i] + input[i]);
    out.append(reinterpret_cast<const char*>(block), sizeof block);
  }
  out.resize(length);
  return out;
}

std::optional<std::array<unsigned char, kKeyBytes>> x25519(std::string_view own_private,
                                                           std::string_view peer_public) {
  auto free_key = [](EVP_PKEY* key) { EVP_PKEY_free(key); };
  std::unique_ptr<EVP_PKEY, decltype(free_key)> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(own_private.data()),
                                   own_private.size()),
      free_key);
  std::unique_ptr<EVP_PKEY, decltype(free_key)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(peer_public.data()),
                                  peer_public.size()),
      free_key);
  if (!own || !peer) return std::nullopt;
  auto free_ctx = [](EVP_PKEY_CTX* ctx) { EVP_PKEY_CTX_free(ctx); };
  std::unique_ptr<EVP_PKEY_CTX, decltype(free_ctx)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                        free_ctx);
  std::array<unsigned char, kKeyBytes> shared{};
  // In: the room in the buffer. Out: the bytes written, checked below to be all 32.
  std::size_t size = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1 || size != shared.size()) {
    return std::nullopt;
  }
  return shared;
}

// The key must be 32 bytes and serve one message only, since Poly1305 is a one-time authenticator.
// The caller meets this by taking it from the start of each message's own stream.
std::optional<std::array<unsigned char, kTagBytes>> poly1305(const unsigned char* key,
                                                             std::string_view data) {
  auto free_mac = [](EVP_MAC* mac) { EVP_MAC_free(mac); };
  std::unique_ptr<EVP_MAC, decltype(free_mac)> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr),
                                                   free_mac);
  if (!mac) return std::nullopt;
  auto free_ctx = [](EVP_MAC_CTX* ctx) { EVP_MAC_CTX_free(ctx); };
  std::unique_ptr<EVP_MAC_CTX, decltype(free_ctx)> ctx(EVP_MAC_CTX_new(mac.get()), free_ctx);
  std::array<unsigned char, kTagBytes> tag{};
  std::size_t size = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key, kKeyBytes, nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), tag.data(), &size, tag.size()) != 1 || size != tag.size()) {
    return std::nullopt;
  }
  return tag;
}

}  // namespace

std::optional<std::string> open_nacl_box(std::string_view box, std::string_view nonce,
                                         std::string_view sender_public_key,
                                         std::string_view own_private_key) {
  // These checks come before any pointer work, because the helpers take bare pointers and cannot
  // check lengths. A box of exactly 16 bytes is a tag over an empty message and can open to an
  // empty string.
  if (box.size() < kTagBytes || nonce.size() != kNonceBytes ||
      sender_public_key.size() != kKeyBytes || own_private_key.size() != kKeyBytes) {
    return std::nullopt;
  }
  auto shared = x25519(own_private_key, sender_public_key);
  if (!shared) return std::nullopt;
  const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  // The box key is HSalsa20 of the shared point under a zero nonce; XSalsa20 derives the
  // message key from it with the nonce's first 16 bytes.
  const std::array<unsigned char, 16> zero{};
  const auto box_key = hsalsa20(shared->data(), zero.data());
  const auto key = hsalsa20(box_key.data(), n);
  const std::string_view ciphertext = box.substr(kTagBytes);
  // The first 32 stream bytes become the Poly1305 key and the message starts at byte 32. The
  // nonce's last 8 bytes go in here, its first 16 having gone into the key. For 100 bytes of
  // ciphertext, 132 are asked for: three blocks, cut from 192.
  const std::string stream = salsa20_stream(key.data(), n + 16, 32 + ciphertext.size());
  const auto tag = poly1305(reinterpret_cast<const unsigned char*>(stream.data()), ciphertext);
  // The tag covers the ciphertext, so a forged box is refused before anything is decrypted.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (!tag || CRYPTO_memcmp(tag->data(), box.data(), kTagBytes) != 0) return std::nullopt;
  std::string plain(ciphertext);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= stream[32 + i];
  return plain;
}

// Expects a type byte, UTF-8 text, then padding whose every byte holds the padding's length. The
// bytes 01 68 69 03 03 03 have pad 3, so the text is 6 - 1 - 3 = 2 bytes long: "hi".
std::optional<std::string> threema_text_of(std::string_view plaintext) {
  if (plaintext.size() < 2 || static_cast<unsigned char>(plaintext.front()) != kTextMessage) {
    return std::nullopt;
  }
  const auto pad = static_cast<unsigned char>(plaintext.back());
  // The upper bound keeps the padding off the type byte and the length below from wrapping.
  // Padding that fills all the rest is accepted and gives an empty text.
  if (pad == 0 || pad > plaintext.size() - 1) return std::nullopt;
  for (std::size_t i = plaintext.size() - pad; i < plaintext.size(); ++i) {
    if (static_cast<unsigned char>(plaintext[i]) != pad) return std::nullopt;
  }
  std::string text(plaintext.substr(1, plaintext.size() - 1 - pad));
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace velmiros::channels
