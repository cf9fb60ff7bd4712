// The Revolt adapter: one bot account. The receive task keeps the event WebSocket open
// (authenticated by a frame, kept alive by a ping every 20 s) and delivers each "Message" event
// of another author; replies are posted through the REST API into the channel they answer.
#pragma once

#include <chrono>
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
#include "velmiros/channels/types/text_slot.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kRevoltPublicApi = "https://api.revolt.chat";
inline constexpr std::string_view kRevoltPublicWs = "wss://ws.revolt.chat";
inline constexpr std::size_t kRevoltSplitLimit = 2000;

struct RevoltSettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(20)};
  // The unit of the reconnect wait (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

// One "Message" event as an inbound message; none for the bot's own, an empty author or text.
std::optional<ChannelMessage> parse_revolt_message(const nlohmann::json& event,
                                                   const std::string& bot_user_id);

class RevoltAdapter final : public ChannelAdapter {
 public:
  RevoltAdapter(extensions::SecretText bot_token,
                std::string api_url = std::string(kRevoltPublicApi),
                std::string ws_url = std::string(kRevoltPublicWs), RevoltSettings settings = {});
  ~RevoltAdapter() override;

  std::string name() const override { return "revolt"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("revolt"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& user) override;
  AdapterResult stop() override;

 private:
  AdapterResult post_message(const std::string& channel_id, std::string_view text);

  extensions::SecretText bot_token_;
  std::string api_url_;
  std::string ws_url_;
  RevoltSettings settings_;
  std::shared_ptr<TextSlot> bot_user_id_ = std::make_shared<TextSlot>();
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
