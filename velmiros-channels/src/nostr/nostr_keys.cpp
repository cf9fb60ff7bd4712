// The Nostr identity on libsecp256k1: keys, signatures and the check of received events.
#include "velmiros/channels/nostr/nostr_keys.hpp"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/crypto/sha256.hpp"

namespace velmiros::channels {
namespace {

// Turns a private key in text form into a Nostr identity, signs event ids with it and checks
// received events. from_private_key derives the public key and stores the secret in a NostrKeys,
// which wipes it on destruction and when moved from. nostr_event_id is the meeting point of both
// directions: senders sign its hash, and nostr_event_valid recomputes it before checking the
// signature, so a change to its serialisation breaks both. The secp256k1 calls share one context,
// made on first use and left unchanged afterwards.
const secp256k1_context* context() {
  static secp256k1_context* shared = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    auto seed = base::random_bytes(32);
    // Randomising guards the signing against side channels; a failure leaves it working.
    if (!secp256k1_context_randomize(made, reinterpret_cast<const unsigned char*>(seed.data()))) {
      return made;
    }
    return made;
  }();
  return shared;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly 64 digits in either case, high digit first: "a7" gives 10 * 16 + 7 = 167. One bad
// digit rejects the whole text.
std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int high = hex_digit(text[2 * i]);
    int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

// Splits the 128 digits into two halves for hex32, which does the digit checks.
std::optional<std::array<std::uint8_t, 64>> hex64(std::string_view text) {
  if (text.size() != 128) return std::nullopt;
  auto first = hex32(text.substr(0, 64));
  auto second = hex32(text.substr(64));
  if (!first || !second) return std::nullopt;
  std::array<std::uint8_t, 64> out{};
  std::copy(first->begin(), first->end(), out.begin());
  std::copy(second->begin(), second->end(), out.begin() + 32);
  return out;
}

// The 32 bytes of a bech32 text with the human-readable part "nsec" (BIP-173).
std::optional<std::array<std::uint8_t, 32>> nsec_bytes(std::string_view text) {
  // A character's position is its 5-bit value: q is 0, p is 1 and l is 31.
  constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // Eleven is the five characters of "nsec1" plus the six of the checksum, so cutting six values
  // off below cannot underflow.
  if (!text.starts_with("nsec1") || text.size() < 11) return std::nullopt;
  std::vector<std::uint8_t> values;
  for (char c : text.substr(5)) {
    auto at = kCharset.find(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (at == std::string_view::npos) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(at));
  }
  // Checksum over the expanded human-readable part and the data.
  std::uint32_t check = 1;
  // One round of the bech32 checksum over a 30-bit state: the top five bits are shifted out, the
  // new value enters at the bottom, and each bit shifted out that was set mixes in one generator
  // constant.
  auto step = [&](std::uint8_t value) {
    constexpr std::uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) check ^= kGen[i];
    }
  };
  // The prefix enters as the high bits of its characters, a zero, then their low five bits: 'n' is
  // 110, giving 3 here and 14 in the second pass.
  for (char c : std::string_view("nsec")) step(static_cast<std::uint8_t>(c >> 5));
  step(0);
  for (char c : std::string_view("nsec")) step(static_cast<std::uint8_t>(c & 31));
  for (auto value : values) step(value);
  // A valid bech32 text leaves exactly 1; the later bech32m variant ends in a different constant
  // and is refused.
  if (check != 1) return std::nullopt;
  values.resize(values.size() - 6);
  std::vector<std::uint8_t> bytes;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (auto value : values) {
    // Regroups 5-bit values into bytes: two values make 10 bits, so one byte goes out and 2 bits
    // stay. A 32-byte key takes 52 values, or 260 bits, and the last 4 are padding that is
    // dropped. Old bits shifted off the top do no harm, since only the low 12 are ever read.
    accumulator = (accumulator << 5) | value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
    }
  }
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

// Lower case matters beyond looks: the public key enters the event hash as text, so another case
// would give another id.
std::string lower_hex(const std::uint8_t* bytes, std::size_t size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Hexadecimal is tried first; an nsec text cannot pass for it, since 'n' and 's' are not hex
// digits.
std::expected<NostrKeys, ChannelError> NostrKeys::from_private_key(std::string_view text) {
  auto secret = hex32(text);
  if (!secret) secret = nsec_bytes(text);
  if (!secret) {
    return std::unexpected(ChannelError::malformed(
        "Nostr: the private key is neither 64 hexadecimal characters nor an nsec key"));
  }
  secp256k1_keypair keypair;
  // Fails for a secret that is zero or not below the order of the curve, so 32 well-formed bytes
  // are not always a key.
  if (!secp256k1_keypair_create(context(), &keypair, secret->data())) {
    OPENSSL_cleanse(secret->data(), secret->size());
    return std::unexpected(
        ChannelError::malformed("Nostr: the private key is not a valid secp256k1 key"));
  }
  secp256k1_xonly_pubkey xonly;
  int parity = 0;
  std::array<std::uint8_t, 32> serialized{};
  // Both succeed for a keypair that was made.
  if (!secp256k1_keypair_xonly_pub(context(), &xonly, &parity, &keypair) ||
      !secp256k1_xonly_pubkey_serialize(context(), serialized.data(), &xonly)) {
    OPENSSL_cleanse(&keypair, sizeof keypair);
    return std::unexpected(
        ChannelError::malformed("Nostr: the private key is not a valid secp256k1 key"));
  }
  // The keypair holds a copy of the secret, so it is wiped as soon as the public key has been
  // taken from it.
  OPENSSL_cleanse(&keypair, sizeof keypair);
  NostrKeys keys;
  keys.secret_ = *secret;
  OPENSSL_cleanse(secret->data(), secret->size());
  keys.public_key_ = lower_hex(serialized.data(), serialized.size());
  return keys;
}

NostrKeys::~NostrKeys() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

// Moving a std::array copies its bytes, so the source would keep the secret if it were not wiped
// here.
NostrKeys::NostrKeys(NostrKeys&& other) noexcept
    : secret_(other.secret_), public_key_(std::move(other.public_key_)) {
  OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
}

NostrKeys& NostrKeys::operator=(NostrKeys&& other) noexcept {
  secret_ = other.secret_;
  public_key_ = std::move(other.public_key_);
  OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
  return *this;
}

// Expects the 32-byte event id, which is already a hash, and signs it as it is. The fresh random
// bytes feed the nonce, so signing the same id twice gives different signatures.
std::string NostrKeys::sign(const std::array<std::uint8_t, 32>& id) const {
  secp256k1_keypair keypair;
  std::array<std::uint8_t, 64> signature{};
  auto aux = base::random_bytes(32);
  bool signed_ok = secp256k1_keypair_create(context(), &keypair, secret_.data()) &&
                   secp256k1_schnorrsig_sign32(context(), signature.data(), id.data(), &keypair,
                                               reinterpret_cast<const unsigned char*>(aux.data()));
  // Wiped before the outcome is looked at, so the failure path leaves no copy either.
  OPENSSL_cleanse(&keypair, sizeof keypair);
  if (!signed_ok) return std::string(128, '0');
  return lower_hex(signature.data(), signature.size());
}

// Hashes the compact JSON array [0, pubkey, created_at, kind, tags, content], whose order and lack
// of spaces are part of the id. The event must be a JSON object, or value() throws; a missing
// field becomes null.
std::array<std::uint8_t, 32> nostr_event_id(const nlohmann::json& event) {
  nlohmann::json fields = nlohmann::json::array(
      {0, event.value("pubkey", nlohmann::json()), event.value("created_at", nlohmann::json()),
       event.value("kind", nlohmann::json()), event.value("tags", nlohmann::json()),
       event.value("content", nlohmann::json())});
  base::Sha256 hash;
  hash.update(fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return hash.finish();
}

// Checks presence and types first, so that the conversions further down cannot throw on a
// malformed event, and does the costly signature check last.
bool nostr_event_valid(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  for (const char* key : {"id", "pubkey", "sig", "content"}) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return false;
  }
  auto created = event.find("created_at");
  auto kind = event.find("kind");
  auto tags = event.find("tags");
  if (created == event.end() || !created->is_number_integer() || kind == event.end() ||
      !kind->is_number_integer() || tags == event.end() || !tags->is_array()) {
    return false;
  }
  auto id = hex32(event["id"].get<std::string>());
  auto pubkey = hex32(event["pubkey"].get<std::string>());
  auto sig = hex64(event["sig"].get<std::string>());
  // The signature covers the id alone. Without recomputing it, altered content could travel under
  // a genuine id and signature.
  if (!id || !pubkey || !sig || nostr_event_id(event) != *id) return false;
  secp256k1_xonly_pubkey xonly;
  // Not every 32-byte value is the x coordinate of a curve point, so well-formed hex can still
  // fail here.
  if (!secp256k1_xonly_pubkey_parse(context(), &xonly, pubkey->data())) return false;
  return secp256k1_schnorrsig_verify(context(), sig->data(), id->data(), id->size(), &xonly) == 1;
}

}  // namespace velmiros::channels
