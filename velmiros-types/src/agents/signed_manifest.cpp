// Verification of signed manifests with OpenSSL: SHA-256, Ed25519, and the check that a public
// key is a point of the curve.
#include "velmiros/types/agents/signed_manifest.hpp"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "velmiros/base/log/log.hpp"

namespace velmiros::types {
namespace {

// Checks signed agent manifests and hands back the manifest text once the checks have passed. The
// JSON is read into a record, the content hash is recomputed, the key is tested for length and for
// being a curve point, the signature is verified over the hash text, and the signer is looked up
// last. The first failure ends the run, and its kind is kept by the outer function, which only
// extends the message. OpenSSL objects are held in unique_ptr and are thus freed on each return.
const base::Logger& logger() {
  static const base::Logger log("velmiros_types::signed_manifest");
  return log;
}

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Whether 32 bytes are the compressed form of a point of edwards25519: the y coordinate (the
// little-endian number without its top bit) must give an x with x^2 = (y^2 - 1) / (d y^2 + 1)
// modulo p = 2^255 - 19, d = -121665 / 121666.
bool is_edwards_point(const std::vector<std::uint8_t>& key) {
  // The key must be exactly 32 bytes, because it is copied into a fixed buffer below;
  // verify_signed_manifest checks the length before it calls this.
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()),
      x(BN_new()), t(BN_new());
  // A failed allocation counts as "not a point", so the key is refused rather than let through.
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !x || !t) return false;

  // Builds p as 1 shifted left by 255 bits, less 19.
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 * inverse(121666) mod p
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // Subtracting the product from p gives the negative value as a number from 0 to p - 1.
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

  std::uint8_t little[32];
  std::copy(key.begin(), key.end(), little);
  // The top bit of the last byte carries the sign of x and is not part of y; left in, it would add
  // 2^255 to y.
  little[31] &= 0x7F;
  BN_lebin2bn(little, 32, y.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  // The inverse in `t` is used up, so `t` now holds the 1 needed both in u = y^2 - 1 and in v = d
  // y^2 + 1.
  BN_one(t.get());
  BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get());
  // The division by v is done as a multiplication by its inverse; without an inverse there is no
  // x.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // Only the existence of a root matters: BN_mod_sqrt gives null when x^2 is not a square modulo
  // p, and the root itself is dropped.
  return BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get()) != nullptr;
}

bool ed25519_verifies(const std::vector<std::uint8_t>& key,
                      const std::vector<std::uint8_t>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL requires the digest argument to be null and the
  // message to be passed in one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Only 1 means success; 0 is a mismatch and other values are errors, so a plain test for
  // non-zero would accept failures.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half comes first: 0xAF gives 'a' (10), then 'f' (15). The 32 bytes of a digest make
    // 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::expected<void, SignatureError> verify_signed_manifest(const SignedManifest& s,
                                                           TrustedSignerKeys trusted_signers) {
  auto refused = [](SignatureErrorKind kind, std::string message) {
    return std::unexpected(SignatureError{kind, std::move(message)});
  };
  const std::string computed = sha256_hex(s.manifest);
  // The texts are compared exactly, so a stored hash in upper-case digits does not match.
  if (computed != s.content_hash) {
    return refused(SignatureErrorKind::HashMismatch, "content hash mismatch: expected " +
                                                         s.content_hash +
                                                         " but manifest hashes to " + computed);
  }
  if (s.signer_public_key.size() != 32) {
    return refused(SignatureErrorKind::InvalidKey, "invalid public key length (expected 32 bytes)");
  }
  if (!is_edwards_point(s.signer_public_key)) {
    return refused(SignatureErrorKind::InvalidKey,
                   "invalid public key: Cannot decompress Edwards point");
  }
  if (s.signature.size() != 64) {
    return refused(SignatureErrorKind::InvalidSignature,
                   "invalid signature length (expected 64 bytes)");
  }
  // The signed message is the text of the hash, not the manifest. The signature is tied to the
  // manifest only through the hash comparison above, so neither check can be dropped.
  if (!ed25519_verifies(s.signer_public_key, s.signature, s.content_hash)) {
    return refused(SignatureErrorKind::NotVerified,
                   "signature verification failed: Verification equation was not satisfied");
  }
  // An empty list turns this check off, and the key carried in the record is then enough.
  if (!trusted_signers.empty() && std::find(trusted_signers.begin(), trusted_signers.end(),
                                            s.signer_public_key) == trusted_signers.end()) {
    return refused(SignatureErrorKind::UntrustedSigner, "signer public key is not trusted");
  }
  return {};
}

std::expected<std::string, SignatureError> verify_agent_manifest_signature(
    std::string_view json_text, TrustedSignerKeys trusted_signers) {
  auto signed_manifest = read_json_text<SignedManifest>(json_text, kTextReading);
  if (!signed_manifest) {
    return std::unexpected(
        SignatureError{SignatureErrorKind::InvalidJson,
                       "Invalid signed manifest JSON: " + signed_manifest.error().json_text()});
  }
  if (auto verified = verify_signed_manifest(*signed_manifest, trusted_signers); !verified) {
    return std::unexpected(
        SignatureError{verified.error().kind,
                       "Manifest signature verification failed: " + verified.error().message});
  }
  logger().info("Signed manifest verified",
                {{"signer", signed_manifest->signer_id}, {"hash", signed_manifest->content_hash}});
  // The text is moved out of the local record, so this has to stay the last use of it.
  return std::move(signed_manifest->manifest);
}

VELMIROS_RECORD_CODEC_DEFINITION(SignedManifest)

}  // namespace velmiros::types
