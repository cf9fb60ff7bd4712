// Signed manifests: reading their JSON form, each verification step with its message in order,
// the trusted-signer list, and the log line of a verified manifest.
#include "velmiros/types/agents/signed_manifest.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"

namespace velmiros::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A fresh Ed25519 key pair that signs messages for the tests.
class Signer {
 public:
  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    // Key generation allocates the key and hands it over through this raw pointer; key_ then takes
    // ownership and frees it.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
    // A raw Ed25519 public key has 32 bytes. OpenSSL reads the length as the buffer size and
    // writes back the size used.
    std::size_t length = 32;
    public_key_.resize(length);
    EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &length);
  }

  Bytes sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message is signed in one call, with no update steps.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    Bytes signature(64);
    std::size_t length = signature.size();
    EVP_DigestSign(ctx.get(), signature.data(), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return signature;
  }

  const Bytes& public_key() const { return public_key_; }

  // The signature covers the hex text of the hash, not the manifest itself. The hash must be taken
  // before the manifest is moved into the result.
  SignedManifest signed_manifest(std::string manifest, std::string signer_id = "ana") const {
    std::string hash = sha256_hex(manifest);
    Bytes signature = sign(hash);
    return SignedManifest{std::move(manifest), hash, signature, public_key_, std::move(signer_id)};
  }

 private:
  // The deleter is a function pointer, so it has to be given here; a default one would be null.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  Bytes public_key_;
};

// The dump has no line breaks, which the column arithmetic in the JsonForm test relies on.
std::string json_of(const SignedManifest& s) {
  return write_ordered_json(s).dump();
}

// Known SHA-256 values for the empty text and for abc pin the digest and its lower-case hex form.
TEST(SignedManifest, Digest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SignedManifest, VerifiedManifestIsReturnedAndLogged) {
  Signer signer;
  // An empty signer id does not stop the verification.
  SignedManifest s = signer.signed_manifest("name = \"scout\"\n", "");
  // The capture must exist before the call, or the log line would be missed.
  base::LogCapture log;
  // Blanks and line breaks after the JSON are accepted; other text there is refused, as the
  // JsonForm test shows.
  auto r = verify_agent_manifest_signature(json_of(s) + " \n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "name = \"scout\"\n");
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::LogLevel::info);
  EXPECT_EQ(records[0].message, "Signed manifest verified");
  EXPECT_EQ(records[0].fields[0].key, "signer");
  EXPECT_EQ(records[0].fields[1].key, "hash");
  // The logged hash is the full content hash, held as a string in the field's variant.
  EXPECT_EQ(std::get<std::string>(records[0].fields[1].value), s.content_hash);
}

TEST(SignedManifest, VerificationStepsInOrder) {
  Signer signer;
  const SignedManifest good = signer.signed_manifest("name = \"scout\"\n");
  const std::string hash = good.content_hash;
  std::string upper = hash;
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;  // y = 2 gives no x on the curve

  struct Case {
    std::string_view what;
    SignedManifest s;
    std::string message;
    SignatureErrorKind kind;
  };
  // Each case starts from a fresh copy of the good manifest, so one change cannot leak into the
  // next.
  auto with = [&](auto change) {
    SignedManifest s = good;
    change(s);
    return s;
  };
  // Some cases carry two faults, and the message shows which step comes first: the hash is
  // compared before the key is looked at, and the key length before the signature length. The
  // upper-case case shows that hashes are compared as text, so the same digest in other letters is
  // a mismatch.
  const Case cases[] = {
      {"upper-case hash", with([&](SignedManifest& s) { s.content_hash = upper; }),
       "content hash mismatch: expected " + upper + " but manifest hashes to " + hash,
       SignatureErrorKind::HashMismatch},
      {"mismatch first", with([&](SignedManifest& s) {
         // The added blank changes the hash while the extra byte spoils the key; only the hash may
         // be reported.
         s.manifest += " ";
         s.signer_public_key.push_back(0);
       }),
       "content hash mismatch: expected " + hash + " but manifest hashes to " +
           sha256_hex(good.manifest + " "),
       SignatureErrorKind::HashMismatch},
      {"33-byte key before signature length", with([&](SignedManifest& s) {
         s.signer_public_key.push_back(0);
         s.signature.pop_back();
       }),
       "invalid public key length (expected 32 bytes)", SignatureErrorKind::InvalidKey},
      {"key off the curve", with([&](SignedManifest& s) { s.signer_public_key = not_a_point; }),
       "invalid public key: Cannot decompress Edwards point", SignatureErrorKind::InvalidKey},
      {"63-byte signature", with([&](SignedManifest& s) { s.signature.pop_back(); }),
       "invalid signature length (expected 64 bytes)", SignatureErrorKind::InvalidSignature},
      {"signed over the manifest",
       with([&](SignedManifest& s) { s.signature = signer.sign(s.manifest); }),
       "signature verification failed: Verification equation was not satisfied",
       SignatureErrorKind::NotVerified},
      {"another signer's key",
       with([&](SignedManifest& s) { s.signer_public_key = Signer().public_key(); }),
       "signature verification failed: Verification equation was not satisfied",
       SignatureErrorKind::NotVerified},
  };
  for (const auto& c : cases) {
    auto r = verify_signed_manifest(c.s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), (SignatureError{c.kind, c.message})) << c.what;
    // The JSON entry point must keep the error kind and only put its own prefix before the
    // message.
    auto wrapped = verify_agent_manifest_signature(json_of(c.s));
    ASSERT_FALSE(wrapped) << c.what;
    EXPECT_EQ(wrapped.error(),
              (SignatureError{c.kind, "Manifest signature verification failed: " + c.message}))
        << c.what;
  }
  // The unchanged manifest passes, so each refusal above comes from the change made in its case.
  EXPECT_TRUE(verify_signed_manifest(good));
}

TEST(SignedManifest, TrustedSigners) {
  Signer trusted, stranger;
  const std::vector<Bytes> keys{trusted.public_key()};
  EXPECT_TRUE(verify_signed_manifest(trusted.signed_manifest("a = 1"), keys));
  // The stranger's manifest is correctly signed, so the only reason to refuse it is that its key
  // is not in the list.
  auto refused = verify_agent_manifest_signature(json_of(stranger.signed_manifest("a = 1")), keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (SignatureError{SignatureErrorKind::UntrustedSigner,
                            "Manifest signature verification failed: signer public key is not "
                            "trusted"}));
}

TEST(SignedManifest, JsonForm) {
  Signer signer;
  SignedManifest s = signer.signed_manifest("a = 1");
  // The fields may also come as a plain list in declared order, with the signature and the key as
  // arrays of byte values.
  auto as_array = nlohmann::json::array(
      {s.manifest, s.content_hash, s.signature, s.signer_public_key, s.signer_id});
  EXPECT_TRUE(verify_agent_manifest_signature(as_array.dump()));

  struct Case {
    std::string json, message;
  };
  // Columns count from 1 and point at the last character read: 80 is the closing brace, 58 the
  // closing quote of the string, and 56 the last digit of 256. Text after the document is reported
  // at its first character, so one blank puts the brace at size + 2.
  const Case cases[] = {
      {R"({"manifest": "a", "content_hash": "h", "signature": [], "signer_public_key": []})",
       "missing field `signer_id` at line 1 column 80"},
      {R"({"manifest": "a", "content_hash": "h", "signature": "AAAA", "signer_public_key": [],
          "signer_id": "x"})",
       "invalid type: string \"AAAA\", expected a sequence at line 1 column 58"},
      {R"({"manifest": "a", "content_hash": "h", "signature": [256], "signer_public_key": [],
          "signer_id": "x"})",
       "invalid value: integer `256`, expected u8 at line 1 column 56"},
      {R"(["a", "h", [], []])",
       "invalid length 4, expected struct SignedManifest with 5 elements at line 1 column 18"},
      {json_of(s) + " {}",
       "trailing characters at line 1 column " + std::to_string(json_of(s).size() + 2)},
  };
  for (const auto& c : cases) {
    auto r = verify_agent_manifest_signature(c.json);
    ASSERT_FALSE(r) << c.json;
    // These texts hold no valid hash or key either, yet the error is about the JSON, so reading
    // must finish before any verification step starts.
    EXPECT_EQ(r.error(), (SignatureError{SignatureErrorKind::InvalidJson,
                                         "Invalid signed manifest JSON: " + c.message}))
        << c.json;
  }
}

}  // namespace
}  // namespace velmiros::types
