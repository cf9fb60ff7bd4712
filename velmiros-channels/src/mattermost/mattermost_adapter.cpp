// The Mattermost adapter: the token check, the event-socket loop, the reading of "posted" events
// and the posts of replies.
#include "velmiros/channels/mattermost/mattermost_adapter.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::mattermost");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
// How long one socket read waits before the loop looks again (a stop ends it at once).
constexpr std::chrono::milliseconds kReadSlice{std::chrono::seconds(30)};

// Whether the post names the bot: its id among the event's mentions (a JSON text holding an
// array of user ids), or "@username" in the text.
bool mentions_bot(const nlohmann::json* data, const std::string& message,
                  const std::optional<MattermostBot>& bot) {
  if (!bot) return false;
  if (auto listed = json_text(json_member(data, "mentions"))) {
    nlohmann::json ids = base::parse_json_or_discarded(*listed);
    if (ids.is_array() && std::ranges::find(ids, nlohmann::json(bot->id)) != ids.end()) return true;
  }
  return !bot->username.empty() && message.find("@" + bot->username) != std::string::npos;
}

struct MattermostTask {
  std::string ws_url;
  extensions::SecretText token;
  std::shared_ptr<TextSlot> bot_user_id;
  std::shared_ptr<TextSlot> bot_username;
  std::vector<std::string> allowed_channels;
  std::chrono::milliseconds backoff_unit;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

enum class Listened { Lost, Shutdown, StreamGone };

class MattermostLoop {
 public:
  explicit MattermostLoop(MattermostTask& task) : task_(task), backoff_(task.backoff_unit) {}

  void run() {
    while (!task_.shutdown.stop_requested()) {
      logger().info("Connecting to Mattermost WebSocket at " + task_.ws_url + "...");
      base::WebSocketOptions options;
      auto socket = base::WebSocketClient::connect(task_.ws_url, options, task_.shutdown);
      if (!socket) {
        if (task_.shutdown.stop_requested()) break;
        logger().warn("Mattermost WebSocket connection failed: " +
                      mask_secret(socket.error().text(), task_.token.view()) + ", retrying in " +
                      backoff_.text());
        backoff_.wait(task_.shutdown);
        continue;
      }
      backoff_.reset();
      logger().info("Mattermost WebSocket connected");
      nlohmann::json challenge{{"action", "authentication_challenge"},
                               {"data", {{"token", task_.token.view()}}},
                               {"seq", 1}};
      if (auto sent = (*socket)->send_text(challenge.dump()); !sent) {
        logger().warn("Mattermost WebSocket auth send failed: " +
                      mask_secret(sent.error().text(), task_.token.view()));
        backoff_.wait(task_.shutdown);
        continue;
      }
      Listened end = listen(**socket);
      if (end == Listened::StreamGone) return;
      if (end == Listened::Shutdown) {
        logger().info("Mattermost adapter shutting down");
        (*socket)->close();
        return;
      }
      if (task_.shutdown.stop_requested()) break;
      logger().warn("Mattermost: reconnecting in " + backoff_.text());
      backoff_.wait(task_.shutdown);
    }
    logger().info("Mattermost WebSocket loop stopped");
  }

 private:
  Listened listen(base::WebSocketClient& socket) {
    using Kind = base::WebSocketEvent::Kind;
    while (true) {
      auto event = socket.read(kReadSlice, task_.shutdown);
      switch (event.kind) {
        case Kind::stopped:
          return Listened::Shutdown;
        case Kind::timed_out:
        case Kind::binary:
          continue;
        case Kind::closed:
          logger().info("Mattermost WebSocket closed by server");
          return Listened::Lost;
        case Kind::error:
          logger().warn("Mattermost WebSocket error: " + event.data);
          return Listened::Lost;
        case Kind::ended:
          logger().info("Mattermost WebSocket closed");
          return Listened::Lost;
        case Kind::text:
          if (!handle_text(event.data)) return Listened::StreamGone;
          continue;
      }
    }
  }

  // False when the bridge's stream is gone.
  bool handle_text(const std::string& frame) {
    nlohmann::json value;
    try {
      value = base::parse_json_or_throw(frame);
    } catch (const nlohmann::json::exception& error) {
      logger().warn(std::string("Mattermost: failed to parse message: ") + error.what());
      return true;
    }
    if (value.is_object() && value.contains("status")) {
      auto status = json_text(json_member(value, "status"));
      if (status == "OK") {
        logger().debug("Mattermost WebSocket authentication successful");
      } else {
        logger().warn("Mattermost WebSocket auth response: " + status.value_or(""));
      }
      return true;
    }
    std::optional<MattermostBot> bot;
    if (auto id = task_.bot_user_id->get()) {
      bot = MattermostBot{*id, task_.bot_username->get().value_or("")};
    }
    auto message = parse_mattermost_event(value, bot, task_.allowed_channels);
    if (!message) return true;
    logger().debug("Mattermost message from " + message->sender.display_name + ": " +
                   content_debug_text(message->content));
    auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
    return queued || queued.error() == base::WaitError::stopped;
  }

  MattermostTask& task_;
  ReconnectBackoff backoff_;
};

}  // namespace

std::string mattermost_ws_url(std::string_view server_url) {
  std::string url;
  if (server_url.starts_with("https://")) {
    url = "wss://" + std::string(server_url.substr(8));
  } else if (server_url.starts_with("http://")) {
    url = "ws://" + std::string(server_url.substr(7));
  } else {
    url = "wss://" + std::string(server_url);
  }
  return url + "/api/v4/websocket";
}

std::optional<ChannelMessage> parse_mattermost_event(const nlohmann::json& event,
                                                     const std::optional<MattermostBot>& bot,
                                                     const std::vector<std::string>& allowed) {
  if (json_text(json_member(event, "event")) != "posted") return std::nullopt;
  const nlohmann::json* data = json_member(event, "data");
  auto post_text = json_text(json_member(data, "post"));
  if (!post_text) return std::nullopt;
  nlohmann::json post = base::parse_json_or_discarded(*post_text);
  std::string user_id = json_text(json_member(post, "user_id")).value_or("");
  std::string channel_id = json_text(json_member(post, "channel_id")).value_or("");
  std::string text = json_text(json_member(post, "message")).value_or("");
  if (bot && bot->id == user_id) return std::nullopt;
  if (text.empty()) return std::nullopt;
  if (!allowed.empty() && std::ranges::find(allowed, channel_id) == allowed.end()) {
    return std::nullopt;
  }
  ChannelMessage message;
  message.channel = ChannelType::of(ChannelType::Kind::Mattermost);
  message.platform_message_id = json_text(json_member(post, "id")).value_or("");
  message.sender = ChannelUser{
      channel_id, json_text(json_member(data, "sender_name")).value_or(user_id), std::nullopt};
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = json_text(json_member(data, "channel_type")) != "D";
  if (auto root = json_text(json_member(post, "root_id")); root && !root->empty()) {
    message.thread_id = *root;
  }
  // The channel is where the reply goes; the account that wrote is who the bridge authorises.
  if (!user_id.empty()) message.metadata[std::string(kMetaSenderUserId)] = user_id;
  if (mentions_bot(data, text, bot)) message.metadata[std::string(kMetaWasMentioned)] = true;
  message.content = text.starts_with('/') ? ChannelContent{parse_slash_command(text)}
                                          : ChannelContent::text(std::move(text));
  return message;
}

MattermostAdapter::MattermostAdapter(std::string server_url, extensions::SecretText token,
                                     std::vector<std::string> allowed_channels,
                                     MattermostSettings settings)
    : server_url_(without_trailing_slashes(std::move(server_url))),
      token_(std::move(token)),
      allowed_channels_(std::move(allowed_channels)),
      settings_(std::move(settings)) {}

MattermostAdapter::~MattermostAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> MattermostAdapter::start() {
  auto response = http_json("GET", server_url_ + "/api/v4/users/me", "", settings_.request_timeout,
                            {{"Authorization", "Bearer " + token_.view()}});
  if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("Mattermost auth failed " +
                                              status_with_reason(response->status) + ": " +
                                              mask_secret(response->body, token_.view())));
  }
  nlohmann::json me;
  try {
    me = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string id = json_text(json_member(me, "id")).value_or("unknown");
  std::string username = json_text(json_member(me, "username")).value_or("unknown");
  logger().info("Mattermost authenticated as " + username + " (" + id + ")");
  bot_user_id_->set(id);
  bot_username_->set(username);
  MattermostTask task{settings_.ws_url.empty() ? mattermost_ws_url(server_url_) : settings_.ws_url,
                      token_,
                      bot_user_id_,
                      bot_username_,
                      allowed_channels_,
                      settings_.backoff_unit,
                      shutdown_.get_token(),
                      std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable {
    MattermostLoop(task).run();
    task.messages->close();
    task.token.wipe();
  });
  return messages;
}

AdapterResult MattermostAdapter::post_message(const std::string& channel_id, std::string_view text,
                                              std::optional<std::string_view> root_id) {
  const std::string_view failed_text =
      root_id ? "Mattermost send_in_thread failed " : "Mattermost sendMessage failed ";
  for (auto chunk : split_message(text, kMattermostSplitLimit)) {
    nlohmann::json body{{"channel_id", channel_id}, {"message", chunk}};
    if (root_id) body["root_id"] = *root_id;
    auto response =
        http_json("POST", server_url_ + "/api/v4/posts", body.dump(), settings_.request_timeout,
                  {{"Authorization", "Bearer " + token_.view()}});
    if (!response) return std::unexpected(http_channel_error(response.error(), token_.view()));
    if (!http_success(response->status)) {
      // A refused piece is a failed reply: the bridge must not count it as sent.
      std::string error = std::string(failed_text) + status_with_reason(response->status) + ": " +
                          mask_secret(response->body, token_.view());
      logger().warn(error);
      return std::unexpected(ChannelError::peer(std::move(error)));
    }
  }
  return {};
}

AdapterResult MattermostAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return post_message(user.platform_id, text ? std::string_view(text->text) : kUnsupported,
                      std::nullopt);
}

AdapterResult MattermostAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                                std::string_view thread_id) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return post_message(user.platform_id, text ? std::string_view(text->text) : kUnsupported,
                      thread_id);
}

AdapterResult MattermostAdapter::send_typing(const ChannelUser& user) {
  // A typing notice that does not arrive changes nothing for the reply.
  (void)http_json("POST", server_url_ + "/api/v4/users/me/typing",
                  nlohmann::json{{"channel_id", user.platform_id}}.dump(),
                  settings_.request_timeout, {{"Authorization", "Bearer " + token_.view()}});
  return {};
}

AdapterResult MattermostAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
