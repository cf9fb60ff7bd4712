// The Reddit adapter: one bot account signed in with the OAuth2 password grant. The receive task
// reads the 25 newest comments of each watched subreddit every 5 s and delivers each comment
// once (the delivered ids are kept in a file, so that a restart replays nothing); a reply is
// posted as a comment answering the comment it came from.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/channels/types/saved_cursor.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kRedditTokenUrl = "https://www.reddit.com/api/v1/access_token";
inline constexpr std::string_view kRedditOauthApi = "https://oauth.reddit.com";
inline constexpr std::string_view kRedditUserAgent = "marlquin:v1.0.0 (by /u/marlquin-bot)";
inline constexpr std::size_t kRedditSplitLimit = 10'000;

struct RedditSettings {
  std::string token_url = std::string(kRedditTokenUrl);
  std::string api_base = std::string(kRedditOauthApi);
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(5)};
  // The unit of the back-off after a failed token renewal (1 s in service).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // Where the delivered comment ids are kept; empty: in memory only.
  std::filesystem::path seen_file;
};

// The ids of the comments already delivered, oldest first, saved to their file at the end of
// every pass that added one. Above 10,000 ids the oldest 5,000 are forgotten.
class RedditSeenComments {
 public:
  explicit RedditSeenComments(std::filesystem::path file = {});
  bool contains(const std::string& id) const;
  void insert(const std::string& id);
  // Forgets the oldest half once the table is too large, and saves when anything changed.
  void end_pass();
  std::size_t size() const;

 private:
  SavedCursor file_;
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> ids_;
  bool changed_ = false;
};

// The bearer token shared by the adapter's replies and its receive task.
struct RedditTokenCache {
  std::mutex mutex;
  std::optional<std::string> token;
  std::chrono::steady_clock::time_point expires_at{};
};

// One child of a comment listing as a message, or nothing for what is not another account's
// live comment with a body.
std::optional<ChannelMessage> parse_reddit_comment(const nlohmann::json& child,
                                                   std::string_view bot_username);

struct RedditCredentials;

class RedditAdapter final : public ChannelAdapter {
 public:
  RedditAdapter(std::string client_id, extensions::SecretText client_secret, std::string username,
                extensions::SecretText password, std::vector<std::string> subreddits,
                RedditSettings settings = {});
  ~RedditAdapter() override;

  std::string name() const override { return "reddit"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("reddit"); }
  ChannelResult<SharedMessageStream> start() override;
  // Posts one comment answering the thing whose fullname is the user's platform id.
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult send_typing(const ChannelUser& /*user*/) override { return {}; }
  AdapterResult stop() override;

  // A valid access token, from the cache or freshly granted.
  ChannelResult<std::string> get_token();
  AdapterResult post_comment(std::string_view thing_id, std::string_view text);

 private:
  std::shared_ptr<const RedditCredentials> credentials_;
  std::vector<std::string> subreddits_;
  RedditSettings settings_;
  std::shared_ptr<RedditTokenCache> token_cache_ = std::make_shared<RedditTokenCache>();
  std::shared_ptr<RedditSeenComments> seen_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
