// The Twist poll loop: the channels chosen once, then every 5 s each channel's threads and each
// thread's latest comments, every comment above the thread's mark queued for the bridge.
#include "twist/twist_poll.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::twist");
  return log;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> json_i64(const nlohmann::json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  return value->get<std::int64_t>();
}

// A listing's elements; anything but an array (an error object, no JSON) lists nothing.
nlohmann::json listing(const std::string& body) {
  nlohmann::json value = base::parse_json_or_discarded(body);
  return value.is_array() ? value : nlohmann::json::array();
}

// Stopped: a stop cancelled a request of the cycle; the wait that follows ends the loop.
enum class PollEnd { Done, Stopped, StreamGone };

class TwistPoll {
 public:
  explicit TwistPoll(TwistPollTask& task) : task_(task), backoff_(task.settings.backoff_unit) {}

  void run() {
    if (!choose_channels()) return;
    while (true) {
      if (!pause_unless_stopped(task_.settings.poll_interval, task_.shutdown)) {
        logger().info("Twist adapter shutting down");
        break;
      }
      if (poll_channels() == PollEnd::StreamGone) return;  // Stopped: seen at the wait
    }
    logger().info("Twist polling loop stopped");
  }

 private:
  std::expected<base::HttpResponse, base::HttpError> get(const std::string& path) {
    return http_json("GET", task_.settings.api_base + path, "", task_.settings.request_timeout,
                     {{"Authorization", "Bearer " + task_.token.view()}}, task_.shutdown);
  }

  bool choose_channels() {
    if (task_.channels.empty()) {
      auto response = get("/channels/get?workspace_id=" + encode_path_segment(task_.workspace_id));
      if (!response) {
        logger().warn("Twist: failed to list channels: " +
                      http_error_text(response.error(), task_.token.view()));
        return false;
      }
      for (const auto& channel : listing(response->body)) {
        if (auto id = json_i64(json_member(channel, "id"))) {
          task_.channels.push_back(std::to_string(*id));
        }
      }
    }
    if (task_.channels.empty()) {
      logger().warn("Twist: no channels to poll");
      return false;
    }
    logger().info("Twist: polling " + std::to_string(task_.channels.size()) +
                  " channel(s) in workspace " + task_.workspace_id);
    return true;
  }

  PollEnd poll_channels() {
    for (const auto& channel : task_.channels) {
      auto response = get("/threads/get?channel_id=" + encode_path_segment(channel));
      if (!response && task_.shutdown.stop_requested()) return PollEnd::Stopped;
      if (!response) {
        logger().warn("Twist: thread fetch error for channel " + channel + ": " +
                      http_error_text(response.error(), task_.token.view()));
        backoff_.wait(task_.shutdown);
        continue;
      }
      backoff_.reset();
      for (const auto& thread : listing(response->body)) {
        auto id = json_i64(json_member(thread, "id"));
        if (!id) continue;
        if (auto end = poll_thread(channel, *id); end != PollEnd::Done) return end;
      }
    }
    return PollEnd::Done;
  }

  PollEnd poll_thread(const std::string& channel, std::int64_t thread) {
    const std::string thread_text = std::to_string(thread);
    auto response = get("/comments/get?thread_id=" + thread_text + "&limit=20");
    if (!response && task_.shutdown.stop_requested()) return PollEnd::Stopped;
    if (!response) {
      logger().warn("Twist: comment fetch error for thread " + thread_text + ": " +
                    http_error_text(response.error(), task_.token.view()));
      return PollEnd::Done;
    }
    const std::string key = channel + ":" + thread_text;
    const std::int64_t mark = task_.cursors->mark(key);
    for (const auto& comment : listing(response->body)) {
      std::int64_t id = json_i64(json_member(comment, "id")).value_or(0);
      if (id <= mark) continue;
      auto creator = json_i64(json_member(comment, "creator"));
      std::string creator_id = creator ? std::to_string(*creator) : std::string();
      if (creator_id == task_.bot_user_id) continue;
      auto content = json_text(json_member(comment, "content"));
      if (!content || content->empty()) continue;
      ChannelMessage message =
          to_message(comment, id, channel, thread_text, creator_id, std::move(*content));
      auto queued = task_.messages->send(std::move(message), base::kWaitForever, task_.shutdown);
      if (!queued && queued.error() != base::WaitError::stopped) return PollEnd::StreamGone;
      if (!queued) return PollEnd::Stopped;
      // Saved as each comment is handed over, so a restart neither replays nor loses one.
      task_.cursors->raise(key, id);
    }
    return PollEnd::Done;
  }

  ChannelMessage to_message(const nlohmann::json& comment, std::int64_t id,
                            const std::string& channel, const std::string& thread,
                            const std::string& creator_id, std::string content) {
    ChannelMessage message;
    message.channel = ChannelType::custom_named("twist");
    message.platform_message_id = std::to_string(id);
    message.sender = ChannelUser{
        thread, json_text(json_member(comment, "creator_name")).value_or("unknown"), std::nullopt};
    message.content = content.starts_with('/') ? ChannelContent{parse_slash_command(content)}
                                               : ChannelContent::text(std::move(content));
    message.timestamp = std::chrono::system_clock::now();
    message.is_group = true;
    // The thread's own id, which a threaded reply posts to.
    message.thread_id = thread;
    message.metadata["channel_id"] = channel;
    message.metadata["thread_id"] = thread;
    message.metadata["creator_id"] = creator_id;
    message.metadata["workspace_id"] = task_.workspace_id;
    // The author, not the thread that the reply goes to, is who the bridge authorises.
    if (!creator_id.empty()) message.metadata[std::string(kMetaSenderUserId)] = creator_id;
    // A comment that mentions the bot carries a link to its user id.
    const auto* text = std::get_if<ChannelContent::Text>(&message.content.value);
    if (text &&
        text->text.find("twist-mention://" + task_.bot_user_id + ")") != std::string::npos) {
      message.metadata[std::string(kMetaWasMentioned)] = true;
    }
    return message;
  }

  TwistPollTask& task_;
  ReconnectBackoff backoff_;
};

}  // namespace

void run_twist_poll(TwistPollTask task) {
  TwistPoll(task).run();
  task.messages->close();
  task.token.wipe();
}

}  // namespace velmiros::channels
