// An RSA key pair made for a test: its private key as PEM (for signing tokens and assertions),
// its public key as a JWK set entry, and tokens signed with it.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

#include <nlohmann/json.hpp>

#include "velmiros/channels/types/jwt.hpp"

namespace velmiros::channels::testing {

// Owns one freshly generated pair, so two objects made with the same kid still sign with different
// keys.
class RsaTestKey {
 public:
  explicit RsaTestKey(std::string kid = "k1") : kid_(std::move(kid)) {
    key_ = EVP_RSA_gen(2048);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied into pem_ before BIO_free
    // releases it.
    long size = BIO_get_mem_data(out, &data);
    pem_.assign(data, static_cast<std::size_t>(size));
    BIO_free(out);
  }
  ~RsaTestKey() { EVP_PKEY_free(key_); }
  // A copy would hold the same raw key_ pointer and free it a second time.
  RsaTestKey(const RsaTestKey&) = delete;
  RsaTestKey& operator=(const RsaTestKey&) = delete;

  const std::string& pem() const { return pem_; }
  const std::string& kid() const { return kid_; }

  nlohmann::json jwk() const {
    return {{"kty", "RSA"},
            {"kid", kid_},
            {"use", "sig"},
            {"n", base64url_encode(param("n"))},
            {"e", base64url_encode(param("e"))}};
  }
  std::string jwks() const { return nlohmann::json{{"keys", {jwk()}}}.dump(); }

  // Signs the claims exactly as given, without checking them, so a test can make expired or
  // misaddressed tokens whose signature still verifies.
  std::string token(const nlohmann::json& claims) const {
    const std::string input =
        base64url_encode(nlohmann::json{{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}}.dump()) +
        "." + base64url_encode(claims.dump());
    return input + "." + base64url_encode(*sign_rs256(pem_, input));
  }

 private:
  std::string param(const char* name) const {
    BIGNUM* value = nullptr;
    // Passing a null BIGNUM makes OpenSSL allocate one, which this method must free.
    EVP_PKEY_get_bn_param(key_, name, &value);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    // Writes big-endian bytes without leading zeros: the usual exponent 65537 gives the three
    // bytes 01 00 01, encoded as AQAB.
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(value);
    return bytes;
  }

  std::string kid_;
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

}  // namespace velmiros::channels::testing
