// The Pumble adapter: the bot token is checked at start, workspace events arrive as signed POSTs
// to "/pumble/events" on the adapter's webhook port, and replies go to the REST API's messages
// endpoint with the token as bearer. An event counts only with the signature Pumble puts on it:
// "X-Pumble-Request-Signature", the lower-case hex HMAC-SHA256 under the app's signing secret
// of the "X-Pumble-Request-Timestamp" value (Unix milliseconds), a colon and the body.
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

inline constexpr std::string_view kPumblePublicApi = "https://api.pumble.com/v1";

struct PumbleSettings {
  std::string api_base = std::string(kPumblePublicApi);
  std::string listen_host = std::string(kWebhookLoopback);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::seconds replay_window{300};
};

// The signature of one event request.
std::string pumble_signature(std::string_view signing_secret, std::string_view timestamp,
                             std::string_view body);

// What an event body asks of the receiver: the answer's JSON and the message it carries, if any.
struct PumbleEventOutcome {
  std::string answer = "{}";
  std::optional<ChannelMessage> message;
};
PumbleEventOutcome read_pumble_event(const nlohmann::json& body, std::string_view bot_user_id);

class PumbleAdapter final : public ChannelAdapter {
 public:
  PumbleAdapter(extensions::SecretText bot_token, extensions::SecretText signing_secret,
                std::uint16_t webhook_port, PumbleSettings settings = {});

  std::string name() const override { return "pumble"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("pumble"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser&) override { return {}; }
  AdapterResult stop() override;
  AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                               std::string_view thread_id) override;

  // One POST per piece of at most 4000 bytes to the channel.
  AdapterResult post_message(const std::string& channel, std::string_view text);
  std::uint16_t bound_port() const { return tasks_.bound_port(); }

 private:
  AdapterResult post_pieces(const std::string& channel, std::string_view text,
                            std::optional<std::string_view> thread_ts,
                            std::string_view error_prefix);

  extensions::SecretText bot_token_;
  extensions::SecretText signing_secret_;
  std::uint16_t webhook_port_;
  PumbleSettings settings_;
  WebhookTasks tasks_;
};

}  // namespace velmiros::channels
