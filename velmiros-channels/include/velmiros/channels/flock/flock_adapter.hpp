// The Flock adapter: the bot token is checked at start, events arrive as POSTs to
// "/flock/events" on the adapter's webhook port and replies go to chat.sendMessage. An event
// counts only with its "X-Flock-Event-Token", an HS256 token signed with the app secret and not
// expired, and a message is accepted once.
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

inline constexpr std::string_view kFlockPublicApi = "https://api.flock.co/v2";

struct FlockSettings {
  // The REST API base with its version path.
  std::string api_base = std::string(kFlockPublicApi);
  std::string listen_host = std::string(kWebhookLoopback);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// A message event as a message; nothing for other events, empty texts and the bot's own.
std::optional<ChannelMessage> read_flock_event(const nlohmann::json& body,
                                               std::string_view bot_user_id);

class FlockAdapter final : public ChannelAdapter {
 public:
  FlockAdapter(extensions::SecretText bot_token, extensions::SecretText app_secret,
               std::uint16_t webhook_port, FlockSettings settings = {});

  std::string name() const override { return "flock"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("flock"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser&) override { return {}; }
  AdapterResult stop() override;

  // One chat.sendMessage per piece of at most 4096 bytes.
  AdapterResult api_send_message(const std::string& to, std::string_view text);
  std::uint16_t bound_port() const { return tasks_.bound_port(); }

 private:
  extensions::SecretText bot_token_;
  extensions::SecretText app_secret_;
  std::uint16_t webhook_port_;
  FlockSettings settings_;
  WebhookTasks tasks_;
};

}  // namespace velmiros::channels
