// The Discourse poll loop: every 10 s the forum's latest posts, oldest first, each post above the
// mark that is not the bot's own, has text and lies in a followed category handed to the bridge;
// a failed poll waits a back-off of 1, 2, 4, ... 120 s.
#include "discourse/discourse_poll.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::discourse");
  return log;
}

constexpr std::int64_t kBackoffMaxUnits = 120;

enum class PassEnd { Done, StreamGone };

// Whether the post names the bot as @name, in any letter case.
bool mentions(std::string_view raw, std::string_view bot) {
  if (bot.empty()) return false;
  std::string lower = text::to_ascii_lower(raw);
  std::string needle = "@" + text::to_ascii_lower(bot);
  for (auto at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
    std::size_t end = at + needle.size();
    unsigned char next = end < lower.size() ? static_cast<unsigned char>(lower[end]) : ' ';
    if (!(std::isalnum(next) || next == '_' || next == '-')) return true;
  }
  return false;
}

class DiscoursePoll {
 public:
  explicit DiscoursePoll(DiscoursePollTask& task)
      : task_(task), backoff_(task.forum->settings.backoff_unit, kBackoffMaxUnits) {}

  void run() {
    while (true) {
      if (!pause_unless_stopped(task_.forum->settings.poll_interval, task_.shutdown)) {
        logger().info("Discourse adapter shutting down");
        break;
      }
      const std::uint64_t last_id = task_.last_post_id->load();
      auto posts = task_.forum->fetch_latest_posts(task_.shutdown);
      if (!posts) {
        if (task_.shutdown.stop_requested()) continue;  // seen at the wait
        logger().warn("Discourse: poll error: " + posts.error().text() + ", backing off " +
                      backoff_.text());
        (void)backoff_.wait(task_.shutdown);  // a stop during the wait is seen at the next one
        continue;
      }
      backoff_.reset();
      if (deliver(*posts, last_id) == PassEnd::StreamGone) return;
    }
    logger().info("Discourse polling loop stopped");
  }

 private:
  PassEnd deliver(const nlohmann::json& posts, std::uint64_t last_id) {
    std::uint64_t newest = last_id;
    // The forum lists newest first; posts are handed over oldest first.
    for (auto it = posts.rbegin(); it != posts.rend(); ++it) {
      const nlohmann::json& post = *it;
      std::uint64_t id = json_unsigned(json_member(post, "id")).value_or(0);
      if (id <= last_id) continue;
      std::string username = json_text(json_member(post, "username")).value_or("unknown");
      if (username == task_.bot_name || username == task_.forum->api_username) continue;
      auto raw = json_text(json_member(post, "raw"));
      if (!raw || raw->empty()) continue;
      std::string category = json_text(json_member(post, "category_slug")).value_or("");
      if (!task_.categories.empty() &&
          std::ranges::find(task_.categories, category) == task_.categories.end()) {
        continue;
      }
      ChannelMessage message = to_message(post, id, username, std::move(*raw), category);
      if (!task_.messages->send(std::move(message), base::kWaitForever, task_.shutdown)) {
        // Stopped: what was handed over moves the mark; a closed stream ends the task.
        if (task_.shutdown.stop_requested()) break;
        return PassEnd::StreamGone;
      }
      newest = std::max(newest, id);
    }
    if (newest > last_id) task_.last_post_id->store(newest);
    return PassEnd::Done;
  }

  ChannelMessage to_message(const nlohmann::json& post, std::uint64_t id,
                            const std::string& username, std::string raw,
                            const std::string& category) {
    std::uint64_t topic = json_unsigned(json_member(post, "topic_id")).value_or(0);
    std::uint64_t post_number = json_unsigned(json_member(post, "post_number")).value_or(0);
    ChannelMessage message;
    message.channel = ChannelType::custom_named("discourse");
    message.platform_message_id = "discourse-post-" + std::to_string(id);
    // A reply goes into the post's topic, so the topic is the address; the author is who the
    // bridge authorises and meters.
    message.sender = ChannelUser{
        std::to_string(topic), json_text(json_member(post, "display_username")).value_or(username),
        std::nullopt};
    message.metadata[std::string(kMetaSenderUserId)] = username;
    if (mentions(raw, task_.bot_name)) message.metadata[std::string(kMetaWasMentioned)] = true;
    message.content = raw.starts_with('/') ? ChannelContent{parse_slash_command(raw)}
                                           : ChannelContent::text(std::move(raw));
    message.timestamp = std::chrono::system_clock::now();
    message.is_group = true;
    message.thread_id = "topic-" + std::to_string(topic);
    message.metadata["topic_id"] =
        static_cast<std::int64_t>(std::min<std::uint64_t>(topic, INT64_MAX));
    message.metadata["topic_slug"] = json_text(json_member(post, "topic_slug")).value_or("");
    message.metadata["post_number"] =
        static_cast<std::int64_t>(std::min<std::uint64_t>(post_number, INT64_MAX));
    message.metadata["category"] = category;
    return message;
  }

  DiscoursePollTask& task_;
  ReconnectBackoff backoff_;
};

}  // namespace

void run_discourse_poll(DiscoursePollTask task) {
  DiscoursePoll(task).run();
  task.messages->close();
}

}  // namespace velmiros::channels
