// The Discourse adapter: one forum, with an API key acting as one forum user. The receive task
// polls the forum's latest posts every 10 s and delivers each post above the mark (the newest
// post at the start, then the newest delivered), so that a restart replays nothing; a reply is
// posted into the topic of the post it answers.
#pragma once

#include <atomic>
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

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::size_t kDiscourseSplitLimit = 32'000;

struct DiscourseSettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(10)};
  // The unit of the back-off after a failed poll (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

// What the adapter and its receive task need to reach the forum.
struct DiscourseForum {
  std::string base_url;
  extensions::SecretText api_key;
  std::string api_username;
  DiscourseSettings settings;

  std::vector<base::HttpHeader> headers() const;
  // The forum's latest posts, newest first.
  ChannelResult<nlohmann::json> fetch_latest_posts(std::stop_token stop) const;
};

class DiscourseAdapter final : public ChannelAdapter {
 public:
  DiscourseAdapter(std::string base_url, extensions::SecretText api_key, std::string api_username,
                   std::vector<std::string> categories, DiscourseSettings settings = {});
  ~DiscourseAdapter() override;

  std::string name() const override { return "discourse"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("discourse"); }
  ChannelResult<SharedMessageStream> start() override;
  // Posts into the topic whose id is the user's platform id.
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;
  // Posts into the topic the thread id names ("topic-42" or "42").
  AdapterResult send_in_thread(const ChannelUser& user, ChannelContent content,
                               std::string_view thread_id) override;

  AdapterResult create_post(std::uint64_t topic_id, std::string_view text);

 private:
  std::shared_ptr<const DiscourseForum> forum_;
  std::vector<std::string> categories_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_post_id_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
