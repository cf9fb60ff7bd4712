// The Viber adapter: at start the auth token is checked and the public webhook address
// registered; callbacks arrive as POSTs to "/viber/webhook" on the adapter's webhook port and
// replies go to the bot API's send_message, each request carrying "X-Viber-Auth-Token". A
// callback counts only with "X-Viber-Content-Signature", the lower-case hex HMAC-SHA256 of the
// body under the auth token, and a `timestamp` (Unix milliseconds) within the accepted window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/channels/types/webhook_task.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kViberPublicApi = "https://chatapi.viber.com";

struct ViberSettings {
  std::string api_base = std::string(kViberPublicApi);
  std::string listen_host = std::string(kWebhookLoopback);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::seconds replay_window{300};
};

// A text callback as a message; nothing for other events and message kinds.
std::optional<ChannelMessage> read_viber_callback(const nlohmann::json& body);

class ViberAdapter final : public ChannelAdapter {
 public:
  ViberAdapter(extensions::SecretText auth_token, std::string webhook_url,
               std::uint16_t webhook_port, ViberSettings settings = {});

  std::string name() const override { return "viber"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("viber"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser&) override { return {}; }
  AdapterResult stop() override;

  // The bot's name, or why the token was refused.
  ChannelResult<std::string> validate_token();
  AdapterResult register_webhook();
  // One text message per piece of at most 7000 bytes.
  AdapterResult api_send_text(const std::string& receiver, std::string_view text);
  const std::string& webhook_url() const { return webhook_url_; }
  std::uint16_t bound_port() const { return tasks_.bound_port(); }

 private:
  ChannelResult<nlohmann::json> post(std::string_view path, const std::string& body,
                                     std::string_view failure_prefix);

  extensions::SecretText auth_token_;
  std::string webhook_url_;
  std::string sender_name_ = "VelmirOS";
  std::uint16_t webhook_port_;
  ViberSettings settings_;
  WebhookTasks tasks_;
};

}  // namespace velmiros::channels
