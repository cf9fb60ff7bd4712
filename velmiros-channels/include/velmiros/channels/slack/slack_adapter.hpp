// The Slack adapter: messages arrive over Socket Mode (a WebSocket whose address the Web API hands
// out for the app-level token; every event envelope is acknowledged), replies go out through
// chat.postMessage with the bot token. Threads the bot was mentioned in are remembered for a
// while, so that later messages there count as addressed to it. Both tokens are held as secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

inline constexpr std::string_view kSlackPublicApi = "https://slack.com/api";

struct SlackSettings {
  // The Web API base; the Socket Mode address is what it hands out.
  std::string api_base = std::string(kSlackPublicApi);
  // Every Web API request's limit, and the longest a rate-limited reply waits to be retried.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds max_retry_wait{std::chrono::seconds(30)};
  // The unit of the reconnect back-off (1 s in service; tests shorten it).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // How often remembered threads are checked for expiry.
  std::chrono::milliseconds expiry_period{std::chrono::seconds(300)};
};

// Threads the bot takes part in: thread timestamp to the moment it last counted as addressed.
class SlackThreads {
 public:
  using Clock = std::chrono::steady_clock;
  void touch(const std::string& thread_ts, Clock::time_point now = Clock::now());
  // Refreshes a remembered thread; false when it is not remembered.
  bool refresh(const std::string& thread_ts, Clock::time_point now = Clock::now());
  // Forgets every thread at least `ttl` old.
  void prune(std::chrono::steady_clock::duration ttl, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> entries_;
};

class SlackAdapter final : public ChannelAdapter {
 public:
  SlackAdapter(extensions::SecretText app_token, extensions::SecretText bot_token,
               std::vector<std::string> allowed_channels, bool auto_thread_reply,
               std::uint64_t thread_ttl_hours, bool unfurl_links, SlackSettings settings = {});
  ~SlackAdapter() override;

  std::string name() const override { return "slack"; }
  ChannelType channel_type() const override { return ChannelType::of(ChannelType::Kind::Slack); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                               std::string_view thread_id) override;
  AdapterResult stop() override;

  const TextSlot& bot_user_id() const;
  const SlackThreads& active_threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::stop_source run_;
  std::jthread receiver_;
  std::jthread expiry_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> run_link_;
};

// The intake of one Socket Mode event: a message for the bridge, or nothing.
std::optional<ChannelMessage> parse_slack_event(const nlohmann::json& event,
                                                const TextSlot& bot_user_id,
                                                const std::vector<std::string>& allowed_channels,
                                                SlackThreads& active_threads,
                                                bool auto_thread_reply);

}  // namespace velmiros::channels
