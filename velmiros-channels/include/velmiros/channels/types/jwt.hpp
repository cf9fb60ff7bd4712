// JSON Web Tokens as the webhook adapters meet them: tokens a platform puts on its requests,
// checked with a shared secret (HS256) or with the RSA keys the platform publishes as a JWK set
// (RS256), their time and audience claims, and the RS256 assertion an adapter signs itself.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

// Base64url without padding.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

struct JwtParts {
  nlohmann::json header;
  nlohmann::json claims;
  std::string signing_input;  // the encoded header, a full stop and the encoded claims
  std::string signature;      // raw bytes
};
std::expected<JwtParts, ChannelError> split_jwt(std::string_view token);

struct JwtClaimRules {
  // The accepted `iss` values; empty accepts any.
  std::vector<std::string> issuers;
  // The required `aud` (a text, or one of an array's texts); empty skips the check.
  std::string audience;
  // Clock difference tolerated on `exp` and `nbf`.
  std::chrono::seconds leeway{300};
  // Whether a token without `exp` is refused.
  bool require_expiry = true;
};
// Why the claims are not acceptable, or nothing.
std::optional<std::string> jwt_claims_problem(const nlohmann::json& claims,
                                              const JwtClaimRules& rules);

// The claims of an HS256 token signed with `secret` that meets the rules.
std::expected<nlohmann::json, ChannelError> verify_jwt_hs256(std::string_view token,
                                                             std::string_view secret,
                                                             const JwtClaimRules& rules);

// RS256 tokens checked against the keys published at one address: a JWK set, or an OpenID
// configuration whose `jwks_uri` names one. Keys are fetched on first use, kept for a day, and
// fetched again (at most once a minute) for a key id not among them.
class JwksVerifier {
 public:
  explicit JwksVerifier(std::string keys_url,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~JwksVerifier();
  JwksVerifier(const JwksVerifier&) = delete;
  JwksVerifier& operator=(const JwksVerifier&) = delete;

  ChannelResult<nlohmann::json> verify(std::string_view token, const JwtClaimRules& rules);

 private:
  struct Key;
  ChannelResult<std::shared_ptr<Key>> key_for(const std::string& kid);
  ChannelResult<std::map<std::string, std::shared_ptr<Key>>> fetch_keys();

  std::string keys_url_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Key>> keys_;
  std::chrono::steady_clock::time_point fetched_at_{};
  bool fetched_ = false;
};

// The RS256 signature (raw bytes) of `input` with a PEM private key.
std::expected<std::string, ChannelError> sign_rs256(std::string_view pem_private_key,
                                                    std::string_view input);

}  // namespace velmiros::channels
