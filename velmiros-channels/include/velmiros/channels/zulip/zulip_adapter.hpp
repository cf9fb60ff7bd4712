// The Zulip adapter: one bot account. The start registers an event queue for messages; the
// receive task long-polls it (registering again when the server dropped it) and delivers every
// stream or direct message of another sender; replies go to the stream under a topic, or directly.
#pragma once

#include <chrono>
#include <cstdint>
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
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::size_t kZulipSplitLimit = 10'000;
// The topic of a reply that answers no particular topic.
inline constexpr std::string_view kZulipDefaultTopic = "VelmirOS";

struct ZulipSettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(70)};
  // The unit of the back-off after a failed poll (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

// One event of the queue as an inbound message; none for anything but a usable message.
std::optional<ChannelMessage> parse_zulip_event(const nlohmann::json& event,
                                                const std::string& bot_email,
                                                const std::vector<std::string>& streams);

class ZulipAdapter final : public ChannelAdapter {
 public:
  ZulipAdapter(std::string server_url, std::string bot_email, extensions::SecretText api_key,
               std::vector<std::string> streams, ZulipSettings settings = {});
  ~ZulipAdapter() override;

  std::string name() const override { return "zulip"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("zulip"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;
  AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                               std::string_view thread_id) override;

 private:
  AdapterResult send_message(std::string_view type, const std::string& to,
                             std::optional<std::string_view> topic, std::string_view text);

  std::string server_url_;
  std::string bot_email_;
  extensions::SecretText api_key_;
  std::vector<std::string> streams_;
  ZulipSettings settings_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
