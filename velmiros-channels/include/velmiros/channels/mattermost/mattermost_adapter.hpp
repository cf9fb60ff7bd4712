// The Mattermost adapter: one bot account on a server. The receive task reads "posted" events
// from the server's event WebSocket (authenticated by a challenge frame) and delivers each post of
// another account; replies, thread replies and typing notices go through the REST API.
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

inline constexpr std::size_t kMattermostSplitLimit = 16383;

struct MattermostSettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The event socket; empty: derived from the server URL.
  std::string ws_url;
  // The unit of the reconnect wait (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

// "https://x" -> "wss://x/api/v4/websocket", "http://x" -> "ws://...", anything else gets "wss://".
std::string mattermost_ws_url(std::string_view server_url);

// The bot's own account as the start's check found it.
struct MattermostBot {
  std::string id;
  std::string username;
};

// One event frame as an inbound message; none for anything but a usable post of another account.
std::optional<ChannelMessage> parse_mattermost_event(const nlohmann::json& event,
                                                     const std::optional<MattermostBot>& bot,
                                                     const std::vector<std::string>& allowed);

class MattermostAdapter final : public ChannelAdapter {
 public:
  MattermostAdapter(std::string server_url, extensions::SecretText token,
                    std::vector<std::string> allowed_channels, MattermostSettings settings = {});
  ~MattermostAdapter() override;

  std::string name() const override { return "mattermost"; }
  ChannelType channel_type() const override {
    return ChannelType::of(ChannelType::Kind::Mattermost);
  }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& user) override;
  AdapterResult stop() override;
  AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                               std::string_view thread_id) override;

 private:
  AdapterResult post_message(const std::string& channel_id, std::string_view text,
                             std::optional<std::string_view> root_id);

  std::string server_url_;
  extensions::SecretText token_;
  std::vector<std::string> allowed_channels_;
  MattermostSettings settings_;
  std::shared_ptr<TextSlot> bot_user_id_ = std::make_shared<TextSlot>();
  std::shared_ptr<TextSlot> bot_username_ = std::make_shared<TextSlot>();
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
