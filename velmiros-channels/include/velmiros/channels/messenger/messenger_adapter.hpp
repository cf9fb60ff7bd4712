// The Messenger adapter for one Facebook Page: the page token is checked at start, the
// platform's webhook is served on "/webhook" (GET: the subscription handshake with the verify
// token; POST: event deliveries) and replies go to the Send API. A delivery counts only with
// "X-Hub-Signature-256", "sha256=" and the lower-case hex HMAC-SHA256 of the body under the
// app secret, an entry time within the accepted window, and once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/channels/types/webhook_task.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kMessengerPublicApi = "https://graph.facebook.com/v18.0";

struct MessengerSettings {
  // The Graph API base with its version path.
  std::string graph_api_base = std::string(kMessengerPublicApi);
  std::string listen_host = std::string(kWebhookLoopback);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::seconds replay_window{300};
};

// The answer to a subscription handshake: 200 with the challenge, else 403.
InboundResponse verify_messenger_webhook(
    const std::map<std::string, std::string, std::less<>>& query, std::string_view verify_token);
// One messaging event as a message; nothing for echoes and events without text.
std::optional<ChannelMessage> parse_messaging_event(const nlohmann::json& event);
// The messages of a delivery, entries and events in order.
std::vector<ChannelMessage> messenger_delivery_messages(const nlohmann::json& body);

class MessengerAdapter final : public ChannelAdapter {
 public:
  MessengerAdapter(extensions::SecretText page_token, extensions::SecretText verify_token,
                   extensions::SecretText app_secret, std::uint16_t webhook_port,
                   MessengerSettings settings = {});

  std::string name() const override { return "messenger"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("messenger"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& user) override;
  AdapterResult stop() override;

  // The page's name, or why the token was refused.
  ChannelResult<std::string> validate_page_token();
  // One Send API message per piece of at most 2000 bytes.
  AdapterResult send_text_message(const std::string& recipient, std::string_view text);
  std::uint16_t bound_port() const { return tasks_.bound_port(); }

 private:
  ChannelResult<base::HttpResponse> graph(std::string method, std::string_view path,
                                          std::string body);

  extensions::SecretText page_token_;
  extensions::SecretText verify_token_;
  extensions::SecretText app_secret_;
  std::uint16_t webhook_port_;
  MessengerSettings settings_;
  WebhookTasks tasks_;
};

}  // namespace velmiros::channels
