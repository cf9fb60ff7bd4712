// The WeCom application adapter. The platform calls the adapter's own listener at
// "/wecom/webhook": GET to verify the callback URL, POST with an encrypted XML notification,
// each signed with SHA-1 over the sorted token, timestamp, nonce and ciphertext and encrypted
// with AES-256-CBC under the 43-character encoding key. Replies go out through the
// application-message API with an access token that is cached until shortly before it expires.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_error.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kWeComPublicApi = "https://qyapi.weixin.qq.com";

struct WeComSettings {
  std::string api_base = std::string(kWeComPublicApi);
  // The listener takes only local connections (a reverse proxy in front) unless told otherwise.
  std::string listen_host = "127.0.0.1";
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // How far a callback's signed timestamp may lie from now before it counts as replayed.
  std::chrono::seconds replay_window{300};
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

// SHA-1 over the four texts sorted by their bytes and joined, compared with `signature`.
bool verify_wecom_signature(std::string_view token, std::string_view timestamp,
                            std::string_view nonce, std::string_view ciphertext,
                            std::string_view signature);

// The message inside a Base64 ciphertext: AES-256-CBC under the decoded key (IV = its first 16
// bytes), 32-byte PKCS#7 padding, 16 random bytes, a big-endian length, the message, the
// receiver id.
std::expected<std::string, ChannelError> decrypt_wecom_payload(std::string_view encoding_aes_key,
                                                               std::string_view ciphertext);
// The inverse, for a peer's side of the exchange (the tests' platform stand-in).
std::string encrypt_wecom_payload(std::string_view encoding_aes_key, std::string_view message,
                                  std::string_view receiver_id);

// An `<xml>` document as a map of its child elements' trimmed texts. A document type
// declaration is refused, so no entity of the sender's can expand or reach a file.
using WeComFields = std::map<std::string, std::string, std::less<>>;
std::expected<WeComFields, ChannelError> parse_wecom_xml(std::string_view text);

struct WeComCallbackState;

class WeComAdapter final : public ChannelAdapter {
 public:
  WeComAdapter(std::string corp_id, std::string agent_id, extensions::SecretText secret,
               std::uint16_t webhook_port, std::optional<extensions::SecretText> encoding_aes_key,
               std::optional<extensions::SecretText> token, WeComSettings settings = {});
  ~WeComAdapter() override;

  std::string name() const override { return "wecom"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("wecom"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

  // The port the latest listener bound; 0 before a bind succeeded.
  std::uint16_t bound_port() const;

 private:
  ChannelResult<std::string> get_access_token();

  std::string corp_id_;
  std::string agent_id_;
  extensions::SecretText secret_;
  std::uint16_t webhook_port_;
  std::shared_ptr<WeComCallbackState> callback_;
  WeComSettings settings_;
  // Held across a token request, which its time-out bounds: one refresh at a time, and the
  // callers behind it find the new token.
  std::mutex token_mutex_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> token_cache_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
