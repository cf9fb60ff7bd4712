// An RSA key pair made for a test: its private key as PEM (for the code under test to sign
// with), its public key as a JWK set, and RS256 tokens signed with it, as a platform that
// signs its requests would send them.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmiros::test_support {

// Base64url without padding.
inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Through unsigned char, a byte of 0x80 or above stays in 128 to 255; a signed char would spread
  // its sign bit over the upper bits of v.
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  // The test adds to i because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One byte left over gives two characters and two give three, with zero bits filling up the last
  // one: "f" becomes "Zg" and "fo" becomes "Zm8".
  if (bytes.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
  }
  return out;
}

class RsaTestKey {
 public:
  explicit RsaTestKey(std::string kid = "k1") : kid_(std::move(kid)) {
    key_ = EVP_RSA_gen(2048);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    // data points into memory that the BIO owns, so the text is copied before BIO_free.
    pem_.assign(data, static_cast<std::size_t>(size));
    BIO_free(out);
  }
  ~RsaTestKey() { EVP_PKEY_free(key_); }
  RsaTestKey(const RsaTestKey&) = delete;
  RsaTestKey& operator=(const RsaTestKey&) = delete;

  const std::string& pem() const { return pem_; }
  const std::string& kid() const { return kid_; }

  nlohmann::json jwk() const {
    return {{"kty", "RSA"},
            {"kid", kid_},
            {"use", "sig"},
            {"n", base64url(param("n"))},
            {"e", base64url(param("e"))}};
  }
  // The inner braces around jwk() make a one-element array, as a key set needs even for a single
  // key.
  std::string jwks() const { return nlohmann::json{{"keys", {jwk()}}}.dump(); }

  // The first EVP_DigestSign call has no output buffer and only reports the largest signature
  // size; the second signs, with length holding the buffer size going in and the bytes written
  // coming out. OpenSSL's default padding for RSA keys here is PKCS#1 v1.5, which RS256 requires.
  std::string sign(std::string_view input) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string signature(length, '\0');
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
  }

  // The signature covers the encoded header and claims with the dot between them, so the same
  // string is signed and sent. Claims go in as given; no expiry or issue time is added.
  std::string token(const nlohmann::json& claims) const {
    const std::string input =
        base64url(nlohmann::json{{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}}.dump()) + "." +
        base64url(claims.dump());
    return input + "." + base64url(sign(input));
  }

 private:
  // Gives a key number as big-endian bytes without leading zeros, as a JWK wants it: the exponent
  // 65537 is 01 00 01, which jwk() writes as "AQAB". Because value starts as null, OpenSSL
  // allocates the BIGNUM and it must be freed here.
  std::string param(const char* name) const {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &value);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(value);
    return bytes;
  }

  std::string kid_;
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

}  // namespace velmiros::test_support
