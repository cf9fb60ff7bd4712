// The Nextcloud Talk adapter: one account on a Nextcloud server. The receive task polls the chat
// of each room every 3 s for the messages after the room's mark (the highest id taken, kept in a
// file so that a restart replays nothing); replies are posted as chat messages into the room.
#pragma once

#include <chrono>
#include <filesystem>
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
#include "velmiros/channels/types/saved_marks.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::size_t kNextcloudSplitLimit = 32'000;

struct NextcloudSettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The whole chat poll of one room.
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(3)};
  // The unit of the back-off after a failed chat poll (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // Where the rooms' marks are kept; empty: in memory only.
  std::filesystem::path marks_file;
};

// One chat message object of a room as an inbound message; none for system messages, the
// account's own and empty ones. `id` receives the message id (0 without one).
std::optional<ChannelMessage> parse_nextcloud_message(const nlohmann::json& object,
                                                      const std::string& room,
                                                      const std::string& own_user_id,
                                                      std::int64_t& id);

class NextcloudAdapter final : public ChannelAdapter {
 public:
  NextcloudAdapter(std::string server_url, extensions::SecretText token,
                   std::vector<std::string> allowed_rooms, NextcloudSettings settings = {});
  ~NextcloudAdapter() override;

  std::string name() const override { return "nextcloud"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("nextcloud"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

 private:
  AdapterResult post_message(const std::string& room, std::string_view text);

  std::string server_url_;
  extensions::SecretText token_;
  std::vector<std::string> allowed_rooms_;
  NextcloudSettings settings_;
  std::shared_ptr<SavedMarks> last_known_ids_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
