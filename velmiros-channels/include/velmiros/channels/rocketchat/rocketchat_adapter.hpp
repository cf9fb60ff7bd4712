// The Rocket.Chat adapter: one account with a personal access token. The receive task reads the
// history of a fixed set of rooms every 2 s and delivers each new message of another account;
// replies are posted with chat.sendMessage into the room they answer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::size_t kRocketChatSplitLimit = 4096;

struct RocketChatSettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
};

// The newest message time taken per room, shared by the adapter's receive tasks.
class RocketChatTimestamps {
 public:
  std::string get(const std::string& room) const;
  void set(const std::string& room, std::string time);
  // Gives every room without a time this one.
  void seed(const std::vector<std::string>& rooms, const std::string& time);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> times_;
};

// "2027-01-02T03:04:05.123+00:00": the fraction as long as it needs to be, none when zero.
std::string rocketchat_time_text(std::chrono::system_clock::time_point time);

class RocketChatAdapter final : public ChannelAdapter {
 public:
  RocketChatAdapter(std::string server_url, extensions::SecretText token, std::string user_id,
                    std::vector<std::string> allowed_channels, RocketChatSettings settings = {});
  ~RocketChatAdapter() override;

  std::string name() const override { return "rocketchat"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("rocketchat"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

 private:
  AdapterResult post_message(const std::string& room_id, std::string_view text);

  std::string server_url_;
  extensions::SecretText token_;
  std::string user_id_;
  std::vector<std::string> allowed_channels_;
  RocketChatSettings settings_;
  std::shared_ptr<RocketChatTimestamps> last_timestamps_ = std::make_shared<RocketChatTimestamps>();
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
