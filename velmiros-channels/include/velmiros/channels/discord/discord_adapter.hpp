// The Discord adapter: messages arrive over the gateway (a WebSocket session that identifies,
// resumes, heartbeats and reconnects with back-off), replies and typing go out through the REST
// API. The bot token is held as a secret and never written to a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/text_slot.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kDiscordPublicApi = "https://discord.com/api/v10";

struct DiscordSettings {
  // The REST API base; the gateway address is what it names.
  std::string api_base = std::string(kDiscordPublicApi);
  // Every REST request's limit, and the longest a rate-limited reply waits to be retried.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds max_retry_wait{std::chrono::seconds(30)};
  // The unit of the reconnect back-off (1 s in service; tests shorten it).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

class DiscordAdapter final : public ChannelAdapter {
 public:
  DiscordAdapter(extensions::SecretText token, std::vector<std::string> allowed_guilds,
                 std::vector<std::string> allowed_users, bool ignore_bots, std::uint64_t intents,
                 DiscordSettings settings = {});
  ~DiscordAdapter() override;

  std::string name() const override { return "discord"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::Discord); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& user) override;
  AdapterResult stop() override;

  // The slots the gateway loop fills: the bot's user id, the session id and the resume address.
  const TextSlot& bot_user_id() const;
  const TextSlot& session_id() const;
  const TextSlot& resume_gateway_url() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::jthread gateway_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> gateway_link_;
};

// The intake of one MESSAGE_CREATE event's data: a message for the bridge, or nothing.
std::optional<ChannelMessage> parse_discord_message(const nlohmann::json& data,
                                                    const TextSlot& bot_user_id,
                                                    const std::vector<std::string>& allowed_users,
                                                    const std::vector<std::string>& allowed_guilds,
                                                    bool ignore_bots);

// Gateway close codes after which reconnecting cannot succeed (a rejected or revoked token,
// intents the application may not use): the loop ends instead.
bool discord_close_is_fatal(std::uint16_t code);

}  // namespace velmiros::channels
