// An agent manifest signed by its author: the manifest's TOML text, its SHA-256 digest, an
// Ed25519 signature over that digest's text, the signer's public key and name.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct SignedManifest {
  // The manifest exactly as signed.
  std::string manifest;
  // SHA-256 of the manifest's bytes, 64 lower-case hexadecimal digits.
  std::string content_hash;
  // Ed25519 over the bytes of `content_hash` (64 bytes); JSON holds it as an array of bytes.
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> signer_public_key;  // 32 bytes
  // Logged with the hash; takes no part in the check.
  std::string signer_id;

  bool operator==(const SignedManifest&) const = default;
};
VELMIROS_RECORD(SignedManifest, manifest, content_hash, signature, signer_public_key, signer_id)
VELMIROS_RECORD_CODEC(SignedManifest)
inline RecordRules velmiros_record_rules(const SignedManifest*) {
  return {.required = {"manifest", "content_hash", "signature", "signer_public_key", "signer_id"}};
}

// Public keys whose signatures are accepted. A signature checked only against the key that the
// signed manifest carries proves that the text was not changed after signing, not who signed
// it; callers that know their signers pass their keys, and a manifest signed by any other key is
// refused. An empty list checks integrity only.
using TrustedSignerKeys = std::span<const std::vector<std::uint8_t>>;

// Why a signed manifest was refused: its JSON could not be read (InvalidJson), the manifest does
// not hash to its content hash (HashMismatch), the key is not 32 bytes or no Ed25519 point
// (InvalidKey), the signature is not 64 bytes (InvalidSignature) or does not verify (NotVerified),
// or the signer is not among the trusted keys (UntrustedSigner).
enum class SignatureErrorKind {
  InvalidJson,
  HashMismatch,
  InvalidKey,
  InvalidSignature,
  NotVerified,
  UntrustedSigner
};

struct SignatureError {
  SignatureErrorKind kind = SignatureErrorKind::NotVerified;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const SignatureError&) const = default;
};

// Checks, in order: the digest of the manifest equals `content_hash` byte for byte; the public
// key is 32 bytes and an Ed25519 point; the signature is 64 bytes and verifies over the
// `content_hash` text; and, when a trusted list is given, the key is on it.
std::expected<void, SignatureError> verify_signed_manifest(const SignedManifest& signed_manifest,
                                                           TrustedSignerKeys trusted_signers = {});

// Reads a signed manifest from its JSON text (one value, nothing but white space after it),
// verifies it and returns the manifest text. Errors: "Invalid signed manifest JSON: " or
// "Manifest signature verification failed: " followed by the reason. Logs "Signed manifest
// verified" with the signer and the hash. The kind is that of the reason.
std::expected<std::string, SignatureError> verify_agent_manifest_signature(
    std::string_view json_text, TrustedSignerKeys trusted_signers = {});

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmiros::types
