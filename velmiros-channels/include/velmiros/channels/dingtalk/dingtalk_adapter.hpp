// The DingTalk group-robot adapter: DingTalk posts users' messages to "POST /" on the adapter's
// own listener with the headers "timestamp" (Unix milliseconds) and "sign" (Base64 of
// HMAC-SHA256 of "<timestamp>\n<secret>" under the callback secret); a call more than an hour
// off, or whose (timestamp, sign) pair was already accepted, is refused whatever its body. Replies
// go to the robot's send webhook, signed the same way with the sending secret; the recipient a
// reply is addressed to is not used. While both secrets are one, the pair of every reply is
// counted as used, so that it never passes as a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kDingTalkPublicApi = "https://oapi.dingtalk.com";

struct DingTalkSettings {
  std::string api_base = std::string(kDingTalkPublicApi);
  // The listener takes only local connections (a reverse proxy in front) unless told otherwise.
  std::string listen_host = "127.0.0.1";
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The pause after each piece of a reply cut into several.
  std::chrono::milliseconds chunk_pause{200};
  std::size_t max_body_bytes = std::size_t{1} << 20;
  // The secret callbacks are signed with, where the robot has one of its own; none: the
  // sending secret.
  std::optional<extensions::SecretText> callback_secret;
};

// Base64 of HMAC-SHA256("<timestamp_ms>\n<secret>") keyed with the secret: 44 characters.
std::string compute_dingtalk_sign(std::string_view secret, std::int64_t timestamp_ms);

// A robot callback body as a message; nothing for non-text or empty messages.
std::optional<ChannelMessage> parse_dingtalk_callback(const nlohmann::json& body);

class DingTalkAdapter final : public ChannelAdapter {
 public:
  DingTalkAdapter(extensions::SecretText access_token, extensions::SecretText secret,
                  std::uint16_t webhook_port, DingTalkSettings settings = {});
  ~DingTalkAdapter() override;

  std::string name() const override { return "dingtalk"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("dingtalk"); }
  // Fails only without a signing secret: every callback would be unverifiable.
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser&) override { return {}; }
  AdapterResult stop() override;

  // The port the latest listener bound; 0 before a bind succeeded.
  std::uint16_t bound_port() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  extensions::SecretText access_token_;
  std::uint16_t webhook_port_;
  DingTalkSettings settings_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
