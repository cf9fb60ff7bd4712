// The Guilded adapter: a bot. Chat messages arrive over the bot WebSocket, reopened with a
// growing wait when it drops; replies are posted into the channel the message came from
// through the REST API.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kGuildedPublicApi = "https://www.guilded.gg/api/v1";
inline constexpr std::string_view kGuildedPublicGateway = "wss://www.guilded.gg/websocket/v1";
inline constexpr std::size_t kGuildedSplitLimit = 4000;

struct GuildedSettings {
  // The REST base, with its version path.
  std::string api_base = std::string(kGuildedPublicApi);
  // The bot WebSocket's address.
  std::string gateway_url = std::string(kGuildedPublicGateway);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The unit of the reconnect back-off (1 s in service; tests shorten it).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

// What one gateway frame is to the loop.
struct GuildedFrame {
  enum class Kind { Ignored, Welcome, Message };
  Kind kind = Kind::Ignored;
  std::optional<ChannelMessage> message;
};

// One gateway frame read: the welcome, a chat message of someone other than the bot on an
// allowed server (every server when the list is empty), or nothing to act on.
GuildedFrame guilded_frame_of(std::string_view frame, std::string_view bot_id,
                              const std::vector<std::string>& server_ids);

class GuildedAdapter final : public ChannelAdapter {
 public:
  GuildedAdapter(extensions::SecretText bot_token, std::vector<std::string> server_ids,
                 GuildedSettings settings = {});
  ~GuildedAdapter() override;

  std::string name() const override { return "guilded"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("guilded"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

 private:
  AdapterResult api_send_message(const std::string& channel_id, std::string_view text);

  extensions::SecretText bot_token_;
  std::vector<std::string> server_ids_;
  GuildedSettings settings_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
