// The Reddit poll loop: every 5 s a fresh token when the cached one is stale, then the 25 newest
// comments of each subreddit, each comment not yet delivered handed to the bridge.
#include "reddit/reddit_poll.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::reddit");
  return log;
}

constexpr std::size_t kListingMaxBytes = 8 << 20;
constexpr std::int64_t kBackoffMaxUnits = 60;

enum class PassEnd { Done, StreamGone };

// "r/r/gardening" and "gardening" name the same subreddit.
std::string subreddit_name(std::string_view configured) {
  while (configured.starts_with("r/")) configured.remove_prefix(2);
  return std::string(configured);
}

class RedditPoll {
 public:
  explicit RedditPoll(RedditPollTask& task) : task_(task) {}

  void run() {
    while (true) {
      if (!pause_unless_stopped(task_.settings.poll_interval, task_.shutdown)) {
        logger().info("Reddit adapter shutting down");
        break;
      }
      auto token = pass_token();
      if (!token) {
        // A failed renewal sleeps the doubled back-off: 2, 4, 8, ... 60 units.
        backoff_units_ = std::min<std::int64_t>(backoff_units_ * 2, kBackoffMaxUnits);
        // A stop during the sleep is seen at the next wait.
        (void)pause_unless_stopped(task_.settings.backoff_unit * backoff_units_, task_.shutdown);
        continue;
      }
      PassEnd end = read_subreddits(*token);
      task_.seen->end_pass();
      if (end == PassEnd::StreamGone) return;
      backoff_units_ = 1;
    }
    logger().info("Reddit polling loop stopped");
  }

 private:
  std::optional<std::string> pass_token() {
    if (auto token = cached_reddit_token(*task_.token_cache)) return token;
    auto response = request_reddit_token(*task_.credentials, task_.settings, task_.shutdown);
    if (!response) {
      if (task_.shutdown.stop_requested()) return std::nullopt;  // cancelled: seen at the wait
      logger().warn("Reddit: token refresh error: " +
                    reddit_error_text(response.error(), *task_.credentials));
      return std::nullopt;
    }
    // Any status: an error answer simply carries no token.
    auto token =
        store_reddit_token(*task_.token_cache, base::parse_json_or_discarded(response->body));
    if (!token) logger().warn("Reddit: failed to refresh token");
    return token;
  }

  PassEnd read_subreddits(const std::string& token) {
    for (const auto& configured : task_.subreddits) {
      std::string name = subreddit_name(configured);
      auto request = reddit_api_request(task_.settings, "GET",
                                        "/r/" + name + "/comments?limit=25&sort=new", token);
      request.stop = task_.shutdown;
      request.max_body_bytes = kListingMaxBytes;
      auto response = base::http_request(std::move(request));
      if (!response && task_.shutdown.stop_requested()) return PassEnd::Done;  // seen at the wait
      if (!response) {
        logger().warn("Reddit: comment fetch error for r/" + name + ": " +
                      reddit_error_text(response.error(), *task_.credentials, token));
        continue;
      }
      if (response->status < 200 || response->status > 299) {
        logger().warn("Reddit: comment fetch returned " + status_with_reason(response->status) +
                      " for r/" + name);
        continue;
      }
      nlohmann::json listing;
      try {
        listing = base::parse_json_or_throw(response->body);
      } catch (const nlohmann::json::exception& error) {
        logger().warn("Reddit: failed to parse comments for r/" + name + ": " + error.what());
        continue;
      }
      const nlohmann::json* children = json_member(json_member(listing, "data"), "children");
      if (!children || !children->is_array()) continue;
      for (const auto& child : *children) {
        if (deliver(child) == PassEnd::StreamGone) return PassEnd::StreamGone;
      }
    }
    return PassEnd::Done;
  }

  PassEnd deliver(const nlohmann::json& child) {
    std::string id = json_text(json_member(json_member(child, "data"), "id")).value_or("");
    if (task_.seen->contains(id)) return PassEnd::Done;
    auto message = parse_reddit_comment(child, task_.bot_username);
    // A refused child is not recorded: it is offered again on later passes.
    if (!message) return PassEnd::Done;
    task_.seen->insert(id);
    auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
    if (!queued && queued.error() != base::WaitError::stopped) return PassEnd::StreamGone;
    return PassEnd::Done;
  }

  RedditPollTask& task_;
  std::int64_t backoff_units_ = 1;
};

}  // namespace

void run_reddit_poll(RedditPollTask task) {
  RedditPoll(task).run();
  task.messages->close();
}

}  // namespace velmiros::channels
