// JWT splitting, claim rules, HS256 and RS256 checks with published key sets, RS256 signing.
#include "velmiros/channels/types/jwt.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

// Reads JSON Web Tokens, checks them against a shared secret or published RSA keys, and makes
// RS256 signatures. Both verifiers take the same path: split_jwt decodes the three parts, the
// header's algorithm is compared with the one expected, the signature is checked over the original
// encoded text, and the claim rules come last. JwksVerifier gets its public key by key id from a
// cache guarded by a mutex, and refills the cache over HTTP when it is old or lacks the id.
// Failures come back as ChannelError values.
constexpr std::size_t kMaxKeySetBytes = 512 * 1024;
constexpr auto kKeysKeptFor = std::chrono::hours(24);
// Keeps tokens that name unknown key ids from causing a fetch each: within this time of the last
// fill such an id is refused from the cache alone.
constexpr auto kRefetchAtMostEvery = std::chrono::minutes(1);

// Reports the oldest queued error and drops the rest. OpenSSL keeps the queue per thread, so
// entries left behind would show up as the cause of a later, unrelated failure.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An RSA public key from the big-endian modulus and exponent of a JWK.
ChannelResult<Pkey> rsa_public_key(std::string_view n, std::string_view e) {
  // BN_bin2bn reads the bytes as big-endian, so an exponent of 01 00 01 becomes 65537. It gives
  // null on failure, which the condition below tests for both numbers.
  BIGNUM* modulus = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                              static_cast<int>(n.size()), nullptr);
  BIGNUM* exponent = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                               static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* context = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first step that fails and leaves the later pointers null. The builder
  // refers to the two numbers until OSSL_PARAM_BLD_to_param has run, so they may not be freed
  // before that.
  if (modulus && exponent && build &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus) &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent) &&
      (params = OSSL_PARAM_BLD_to_param(build)) &&
      (context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) &&
      EVP_PKEY_fromdata_init(context) == 1) {
    if (EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  // The error text is taken before the cleanup calls, which could touch the queue. The free
  // functions accept null, so one cleanup sequence serves success and every partial failure.
  std::string problem = key ? std::string() : openssl_error();
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(modulus);
  BN_free(exponent);
  if (!key) return std::unexpected(ChannelError::crypto("unusable RSA key: " + problem));
  return Pkey(key);
}

// EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for an
// error, hence the comparison with 1 and not a plain truth test.
bool verify_rs256_with(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool good =
      context && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1;
  EVP_MD_CTX_free(context);
  // A signature that does not match can leave entries in the error queue; they are dropped because
  // the caller reports its own message.
  ERR_clear_error();
  return good;
}

// Bad base64url, bad JSON and JSON that is not an object all give nullopt, so callers can look up
// members without testing the type again.
std::optional<json> decoded_json(std::string_view part) {
  auto bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  json value = base::parse_json_or_discarded(*bytes);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing claim and one that is not a number look the same to the caller. Fractions are cut off,
// so 1700000000.9 counts as 1700000000, and an unsigned value beyond the signed range is held at
// INT64_MAX instead of turning negative.
std::optional<std::int64_t> number_claim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return INT64_MAX;
  return it->get<std::int64_t>();
}

// The error kind tells where it failed: connect for no answer, peer for a status outside 200 to
// 299, malformed for a body that is not JSON.
ChannelResult<json> fetch_json(const std::string& url, std::chrono::milliseconds timeout) {
  base::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  // Connecting gets at most 10 seconds and never more than the whole request: a timeout of 30
  // seconds gives 10, one of 5 gives 5.
  request.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
  request.max_body_bytes = kMaxKeySetBytes;
  auto answer = base::http_request(std::move(request));
  if (!answer)
    return std::unexpected(
        ChannelError::connect("signing keys unavailable: " + answer.error().message));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        ChannelError::peer("signing keys unavailable: HTTP " + std::to_string(answer->status)));
  }
  json value = base::parse_json_or_discarded(answer->body);
  if (value.is_discarded())
    return std::unexpected(ChannelError::malformed("signing keys unavailable: not JSON"));
  return value;
}

}  // namespace

// Sole owner of one EVP_PKEY. Copying is deleted because two owners would free it twice; the cache
// shares it through shared_ptr instead.
struct JwksVerifier::Key {
  explicit Key(EVP_PKEY* owned) : key(owned) {}
  ~Key() { EVP_PKEY_free(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* key;
};

// Encodes with the standard alphabet first, then drops the padding and swaps the two characters
// that differ. The single byte FF goes from "/w==" to "_w".
std::string base64url_encode(std::string_view bytes) {
  std::string text = base::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Accepts the URL alphabet without padding only: '+', '/' and '=' are refused, not tolerated,
// before the text is turned into standard base64.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return std::nullopt;
    }
  }
  // One character left over holds 6 bits, too few for a byte. Two left over get "==" and three get
  // "=".
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard += '=';
  return base::base64_decode_canonical(standard);
}

// Requires exactly two dots and three decodable parts. Nothing is verified here, so the claims
// must not be relied on until a caller has checked the signature.
std::expected<JwtParts, ChannelError> split_jwt(std::string_view token) {
  auto first = token.find('.');
  // With no first dot, npos is carried over; searching from npos + 1 would wrap round to the start
  // of the text.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(ChannelError::malformed(std::string("malformed token")));
  }
  auto header = decoded_json(token.substr(0, first));
  auto claims = decoded_json(token.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!header || !claims || !signature) {
    return std::unexpected(ChannelError::malformed(std::string("malformed token")));
  }
  // The signature covers the encoded header and claims with the dot between them, so that text is
  // kept as received. Writing the JSON out again could change its bytes.
  return JwtParts{std::move(*header), std::move(*claims), std::string(token.substr(0, second)),
                  std::move(*signature)};
}

// Returns nullopt when the claims pass, otherwise the first problem found. An empty issuer list or
// audience in the rules switches that check off.
std::optional<std::string> jwt_claims_problem(const json& claims, const JwtClaimRules& rules) {
  const std::int64_t now = base::now_unix_seconds();
  const std::int64_t leeway = rules.leeway.count();
  auto expiry = number_claim(claims, "exp");
  if (!expiry && rules.require_expiry) return "token without expiry";
  // The leeway widens both limits, ends included. With now at 1000 and a leeway of 60, an expiry
  // of 940 still passes and 939 does not; a not-before of 1060 passes and 1061 does not.
  if (expiry && *expiry < now - leeway) return "token expired";
  if (auto not_before = number_claim(claims, "nbf"); not_before && *not_before > now + leeway) {
    return "token not yet valid";
  }
  if (!rules.issuers.empty()) {
    auto issuer = claims.find("iss");
    if (issuer == claims.end() || !issuer->is_string() ||
        std::ranges::find(rules.issuers, issuer->get<std::string>()) == rules.issuers.end()) {
      return "token from another issuer";
    }
  }
  if (!rules.audience.empty()) {
    // The audience may be one string or an array of them; one matching entry is enough, and
    // entries that are not strings are passed over.
    auto audience = claims.find("aud");
    bool matches = false;
    if (audience != claims.end() && audience->is_string()) {
      matches = audience->get<std::string>() == rules.audience;
    } else if (audience != claims.end() && audience->is_array()) {
      for (const auto& entry : *audience) {
        matches |= entry.is_string() && entry.get<std::string>() == rules.audience;
      }
    }
    if (!matches) return "token for another audience";
  }
  return std::nullopt;
}

std::expected<json, ChannelError> verify_jwt_hs256(std::string_view token, std::string_view secret,
                                                   const JwtClaimRules& rules) {
  auto parts = split_jwt(token);
  if (!parts) return std::unexpected(parts.error());
  // The algorithm is fixed by the function, and the header only has to agree with it. A token
  // cannot choose a weaker check for itself.
  if (parts->header.value("alg", "") != "HS256") {
    return std::unexpected(ChannelError::crypto(std::string("unexpected token algorithm")));
  }
  // Both sides are raw MAC bytes. The comparison takes no shortcut at the first difference, so its
  // timing does not show how much of a guess was right.
  if (!constant_time_equal(parts->signature, hmac_sha256(secret, parts->signing_input))) {
    return std::unexpected(ChannelError::crypto(std::string("invalid token signature")));
  }
  if (auto problem = jwt_claims_problem(parts->claims, rules)) {
    return std::unexpected(ChannelError::crypto(*problem));
  }
  return std::move(parts->claims);
}

JwksVerifier::JwksVerifier(std::string keys_url, std::chrono::milliseconds timeout)
    : keys_url_(std::move(keys_url)), timeout_(timeout) {}

JwksVerifier::~JwksVerifier() = default;

// The configured URL may give the key set itself or a document whose "jwks_uri" names it; that
// link is followed once. Nothing is stored here, so the caller decides when the cache changes.
ChannelResult<std::map<std::string, std::shared_ptr<JwksVerifier::Key>>>
JwksVerifier::fetch_keys() {
  auto document = fetch_json(keys_url_, timeout_);
  if (!document) return std::unexpected(document.error());
  if (!document->contains("keys")) {
    auto next = document->find("jwks_uri");
    if (next == document->end() || !next->is_string()) {
      return std::unexpected(ChannelError::peer("signing keys unavailable: no key set"));
    }
    document = fetch_json(next->get<std::string>(), timeout_);
    if (!document) return std::unexpected(document.error());
  }
  std::map<std::string, std::shared_ptr<Key>> keys;
  const json& list = (*document)["keys"];
  if (!list.is_array())
    return std::unexpected(ChannelError::peer("signing keys unavailable: no key set"));
  for (const auto& entry : list) {
    if (!entry.is_object() || entry.value("kty", "") != "RSA") continue;
    auto n = base64url_decode(entry.value("n", ""));
    auto e = base64url_decode(entry.value("e", ""));
    // An entry that cannot be used is skipped, so one odd key does not cost the others. A set with
    // no usable key still counts as success, with an empty map.
    if (!n || !e || n->empty() || e->empty()) continue;
    auto key = rsa_public_key(*n, *e);
    if (!key) continue;
    // Of two entries with the same id the later one stays. A key without an id is filed under "",
    // which is also what verify looks up for a token without one.
    keys[entry.value("kid", "")] = std::make_shared<Key>(key->release());
  }
  return keys;
}

// Answers from the cache where it can. After a fill, a known id is served for 24 hours without a
// request; an unknown one is refused at 30 seconds but causes a new fetch at 90.
ChannelResult<std::shared_ptr<JwksVerifier::Key>> JwksVerifier::key_for(const std::string& kid) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    const bool current = fetched_ && now - fetched_at_ < kKeysKeptFor;
    if (current) {
      if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
      if (now - fetched_at_ < kRefetchAtMostEvery) {
        return std::unexpected(ChannelError::crypto("token signed with an unknown key"));
      }
    }
  }
  // No lock is held over the fetch; two requests that miss at once may both fetch.
  auto fetched = fetch_keys();
  // A failed fetch leaves the cached keys and their time as they were, so known ids keep working
  // until the 24 hours are over and the next miss may try again.
  if (!fetched) return std::unexpected(fetched.error());
  std::lock_guard lock(mutex_);
  // The whole map is replaced, so keys no longer published disappear. Its age counts from before
  // the fetch began.
  keys_ = std::move(*fetched);
  fetched_ = true;
  fetched_at_ = now;
  if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  return std::unexpected(ChannelError::crypto("token signed with an unknown key"));
}

ChannelResult<json> JwksVerifier::verify(std::string_view token, const JwtClaimRules& rules) {
  auto parts = split_jwt(token);
  if (!parts) return std::unexpected(parts.error());
  // Tested before key_for, so a token with another algorithm causes no network request.
  if (parts->header.value("alg", "") != "RS256") {
    return std::unexpected(ChannelError::malformed("unexpected token algorithm"));
  }
  auto key = key_for(parts->header.value("kid", ""));
  if (!key) return std::unexpected(key.error());
  // The local shared_ptr keeps the key alive during the check, even if another thread replaces the
  // cache meanwhile.
  if (!verify_rs256_with((*key)->key, parts->signing_input, parts->signature)) {
    return std::unexpected(ChannelError::crypto("invalid token signature"));
  }
  if (auto problem = jwt_claims_problem(parts->claims, rules)) {
    return std::unexpected(ChannelError::crypto(*problem));
  }
  return std::move(parts->claims);
}

// Returns the raw signature bytes, 256 of them for a 2048-bit key; a caller that builds a token
// still has to encode them.
std::expected<std::string, ChannelError> sign_rs256(std::string_view pem_private_key,
                                                    std::string_view input) {
  // The BIO reads the caller's memory in place and by length, so the text needs no terminating
  // zero but must outlive the parsing.
  BIO* source = BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size()));
  EVP_PKEY* key = source ? PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(source);
  if (!key) {
    return std::unexpected(ChannelError::crypto("Failed to load private key: " + openssl_error()));
  }
  Pkey owned(key);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string signature;
  // Without an output buffer, EVP_DigestSign only reports the largest size the signature can have.
  bool good =
      context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(context, nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (good) {
    signature.resize(length);
    // On input, length is the room available; on return it is the size written, to which the
    // string is then cut.
    good = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(context);
  if (!good) {
    return std::unexpected(
        ChannelError::crypto("Failed to sign the assertion: " + openssl_error()));
  }
  return signature;
}

}  // namespace velmiros::channels
