// The Rocket.Chat adapter: the credential check, the history poll of its rooms and the posts of
// replies.
#include "velmiros/channels/rocketchat/rocketchat_adapter.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::rocketchat");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";

std::vector<base::HttpHeader> rocketchat_headers(const extensions::SecretText& token,
                                                 const std::string& user_id) {
  return {{"X-Auth-Token", token.view()}, {"X-User-Id", user_id}};
}

struct RocketChatTask {
  std::string server_url;
  extensions::SecretText token;
  std::string user_id;
  std::vector<std::string> rooms;
  std::string own_username;
  RocketChatSettings settings;
  std::shared_ptr<RocketChatTimestamps> timestamps;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

enum class PollEnd { Done, StreamGone };

// Whether the message names the account: among its `mentions`, or "@username" in the text.
bool mentions_account(const nlohmann::json& message, const std::string& text,
                      const RocketChatTask& task) {
  if (const nlohmann::json* mentions = json_member(message, "mentions");
      mentions && mentions->is_array()) {
    for (const auto& mention : *mentions) {
      if (json_text(json_member(mention, "_id")) == task.user_id) return true;
    }
  }
  return !task.own_username.empty() && text.find("@" + task.own_username) != std::string::npos;
}

class RocketChatPoll {
 public:
  explicit RocketChatPoll(RocketChatTask& task) : task_(task) {}

  void run() {
    if (!choose_rooms()) return;
    while (true) {
      if (!pause_unless_stopped(task_.settings.poll_interval, task_.shutdown)) {
        logger().info("Rocket.Chat adapter shutting down");
        break;
      }
      for (const auto& room : task_.rooms) {
        if (poll_room(room) == PollEnd::StreamGone) return;
      }
    }
    logger().info("Rocket.Chat polling loop stopped");
  }

 private:
  std::expected<base::HttpResponse, base::HttpError> get(const std::string& path) {
    return http_json("GET", task_.server_url + path, "", task_.settings.request_timeout,
                     rocketchat_headers(task_.token, task_.user_id), task_.shutdown);
  }

  bool choose_rooms() {
    if (task_.rooms.empty()) {
      auto response = get("/api/v1/channels.list.joined?count=100");
      if (!response) {
        logger().warn("Rocket.Chat: failed to list channels: " +
                      http_error_text(response.error(), task_.token.view()));
      } else {
        nlohmann::json list = base::parse_json_or_discarded(response->body);
        const nlohmann::json* channels = json_member(list, "channels");
        if (channels && channels->is_array()) {
          for (const auto& channel : *channels) {
            if (auto id = json_text(json_member(channel, "_id"))) task_.rooms.push_back(*id);
          }
        }
      }
    }
    if (task_.rooms.empty()) {
      logger().warn("Rocket.Chat: no channels to poll");
      return false;
    }
    logger().info("Rocket.Chat: polling " + std::to_string(task_.rooms.size()) + " channel(s)");
    // Messages written before the start are not handed to the agents.
    task_.timestamps->seed(task_.rooms, rocketchat_time_text(std::chrono::system_clock::now()));
    return true;
  }

  PollEnd poll_room(const std::string& room) {
    const std::string oldest = task_.timestamps->get(room);
    // The seeded time holds "+", which a query would read as a space.
    auto response = get("/api/v1/channels.history?roomId=" + encode_path_segment(room) +
                        "&oldest=" + encode_path_segment(oldest) + "&count=50");
    if (!response) {
      logger().warn("Rocket.Chat: history fetch error for " + room + ": " +
                    http_error_text(response.error(), task_.token.view()));
      return PollEnd::Done;
    }
    if (!http_success(response->status)) {
      logger().warn("Rocket.Chat: history fetch returned " + status_with_reason(response->status) +
                    " for " + room);
      return PollEnd::Done;
    }
    nlohmann::json history;
    try {
      history = base::parse_json_or_throw(response->body);
    } catch (const nlohmann::json::exception& error) {
      logger().warn(std::string("Rocket.Chat: failed to parse history: ") + error.what());
      return PollEnd::Done;
    }
    const nlohmann::json* messages = json_member(history, "messages");
    if (!messages || !messages->is_array()) return PollEnd::Done;
    std::string newest = oldest;
    for (const auto& message : *messages) {
      if (deliver(room, message, newest) == PollEnd::StreamGone) return PollEnd::StreamGone;
    }
    if (newest != oldest) task_.timestamps->set(room, newest);
    return PollEnd::Done;
  }

  PollEnd deliver(const std::string& room, const nlohmann::json& message, std::string& newest) {
    const nlohmann::json* author = json_member(message, "u");
    std::string username = json_text(json_member(author, "username")).value_or("");
    if (username == task_.own_username) return PollEnd::Done;
    auto text = json_text(json_member(message, "msg"));
    if (!text || text->empty()) return PollEnd::Done;
    std::string ts = json_text(json_member(message, "ts")).value_or("");
    if (ts > newest) newest = ts;
    std::string author_id = json_text(json_member(author, "_id")).value_or("");
    ChannelMessage out;
    out.channel = ChannelType::custom_named("rocketchat");
    out.platform_message_id = json_text(json_member(message, "_id")).value_or("");
    out.sender = ChannelUser{room, username, std::nullopt};
    out.timestamp = std::chrono::system_clock::now();
    out.is_group = true;
    out.thread_id = json_text(json_member(message, "tmid"));
    out.metadata["sender_id"] = author_id;
    // The room is where the reply goes; the account that wrote is who the bridge authorises.
    if (!author_id.empty()) out.metadata[std::string(kMetaSenderUserId)] = author_id;
    if (mentions_account(message, *text, task_)) {
      out.metadata[std::string(kMetaWasMentioned)] = true;
    }
    out.content = text->starts_with('/') ? ChannelContent{parse_slash_command(*text)}
                                         : ChannelContent::text(std::move(*text));
    auto queued = task_.messages->send(std::move(out), base::kWaitForever, task_.shutdown);
    if (!queued && queued.error() != base::WaitError::stopped) return PollEnd::StreamGone;
    return PollEnd::Done;
  }

  RocketChatTask& task_;
};

}  // namespace

std::string RocketChatTimestamps::get(const std::string& room) const {
  std::shared_lock lock(mutex_);
  auto it = times_.find(room);
  return it == times_.end() ? std::string() : it->second;
}

void RocketChatTimestamps::set(const std::string& room, std::string time) {
  std::unique_lock lock(mutex_);
  times_[room] = std::move(time);
}

void RocketChatTimestamps::seed(const std::vector<std::string>& rooms, const std::string& time) {
  std::unique_lock lock(mutex_);
  for (const auto& room : rooms) times_.try_emplace(room, time);
}

std::string rocketchat_time_text(std::chrono::system_clock::time_point time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()) %
               std::chrono::seconds(1);
  if (nanos.count() < 0) nanos += std::chrono::seconds(1);
  base::SecondsFraction fraction = base::SecondsFraction::nanos;
  if (nanos.count() == 0) {
    fraction = base::SecondsFraction::none;
  } else if (nanos.count() % 1'000'000 == 0) {
    fraction = base::SecondsFraction::millis;
  } else if (nanos.count() % 1'000 == 0) {
    fraction = base::SecondsFraction::micros;
  }
  return base::format_rfc3339(time, fraction, "+00:00");
}

RocketChatAdapter::RocketChatAdapter(std::string server_url, extensions::SecretText token,
                                     std::string user_id, std::vector<std::string> allowed_channels,
                                     RocketChatSettings settings)
    : server_url_(without_trailing_slashes(std::move(server_url))),
      token_(std::move(token)),
      user_id_(std::move(user_id)),
      allowed_channels_(std::move(allowed_channels)),
      settings_(settings) {}

RocketChatAdapter::~RocketChatAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> RocketChatAdapter::start() {
  auto response = http_json("GET", server_url_ + "/api/v1/me", "", settings_.request_timeout,
                            rocketchat_headers(token_, user_id_));
  if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
  if (!http_success(response->status))
    return std::unexpected(ChannelError::peer("Rocket.Chat authentication failed"));
  nlohmann::json me;
  try {
    me = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string username = json_text(json_member(me, "username")).value_or("unknown");
  logger().info("Rocket.Chat adapter authenticated as " + username);
  RocketChatTask task{server_url_,
                      token_,
                      user_id_,
                      allowed_channels_,
                      std::move(username),
                      settings_,
                      last_timestamps_,
                      shutdown_.get_token(),
                      std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable {
    RocketChatPoll(task).run();
    task.messages->close();
    task.token.wipe();
  });
  return messages;
}

AdapterResult RocketChatAdapter::post_message(const std::string& room_id, std::string_view text) {
  for (auto chunk : split_message(text, kRocketChatSplitLimit)) {
    auto response =
        http_json("POST", server_url_ + "/api/v1/chat.sendMessage",
                  nlohmann::json{{"message", {{"msg", chunk}, {"rid", room_id}}}}.dump(),
                  settings_.request_timeout, rocketchat_headers(token_, user_id_));
    if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Rocket.Chat API error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, token_.view())));
    }
  }
  return {};
}

AdapterResult RocketChatAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return post_message(user.platform_id, text ? std::string_view(text->text) : kUnsupported);
}

AdapterResult RocketChatAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
