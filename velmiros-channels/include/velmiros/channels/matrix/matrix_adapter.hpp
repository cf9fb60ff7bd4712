// The Matrix adapter: one bot account on a homeserver. The receive task long-polls /sync, joins
// invited rooms when asked to, and delivers every new room message of another account; replies
// are sent as m.text events into the room they answer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/text_slot.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::size_t kMatrixSplitLimit = 4096;

struct MatrixSettings {
  // Every request but the long poll.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The long poll: the 30 s the server may hold it, and room for the answer.
  std::chrono::milliseconds sync_timeout{std::chrono::seconds(60)};
  // The unit of the back-off after a failed sync (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

class MatrixAdapter final : public ChannelAdapter {
 public:
  MatrixAdapter(std::string homeserver_url, std::string user_id,
                extensions::SecretText access_token, std::vector<std::string> allowed_rooms,
                bool auto_accept_invites, MatrixSettings settings = {});
  ~MatrixAdapter() override;

  std::string name() const override { return "matrix"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::Matrix); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& user) override;
  AdapterResult stop() override;

 private:
  std::string homeserver_url_;
  std::string user_id_;
  extensions::SecretText access_token_;
  std::vector<std::string> allowed_rooms_;
  bool auto_accept_invites_;
  MatrixSettings settings_;
  // The sync position: outlives a receive task, so a later start goes on from it.
  std::shared_ptr<TextSlot> since_token_ = std::make_shared<TextSlot>();
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
