// The Revolt adapter: the token check, the event-socket loop with its heartbeat, the reading of
// "Message" events and the posts of replies.
#include "velmiros/channels/revolt/revolt_adapter.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::revolt");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";

struct RevoltTask {
  std::string ws_url;
  extensions::SecretText token;
  std::shared_ptr<TextSlot> bot_user_id;
  RevoltSettings settings;
  std::stop_token shutdown;
  SharedMessageStream messages;
};

enum class Connected { Lost, Shutdown, StreamGone };

class RevoltLoop {
 public:
  explicit RevoltLoop(RevoltTask& task) : task_(task), backoff_(task.settings.backoff_unit) {}

  void run() {
    while (!task_.shutdown.stop_requested()) {
      const std::string bot = task_.bot_user_id->get().value_or("");
      auto socket =
          base::WebSocketClient::connect(task_.ws_url + "/?format=json", {}, task_.shutdown);
      if (!socket) {
        if (task_.shutdown.stop_requested()) break;
        logger().warn("Revolt WebSocket connection failed: " +
                      mask_secret(socket.error().text(), task_.token.view()));
        backoff_.wait(task_.shutdown);
        continue;
      }
      logger().info("Revolt WebSocket connected");
      backoff_.reset();
      nlohmann::json authenticate{{"token", task_.token.view()}, {"type", "Authenticate"}};
      if (auto sent = (*socket)->send_text(authenticate.dump()); !sent) {
        logger().warn("Revolt: failed to send auth frame: " +
                      mask_secret(sent.error().text(), task_.token.view()));
        continue;
      }
      Connected end = listen(**socket, bot);
      if (end == Connected::StreamGone) return;
      if (end == Connected::Shutdown) {
        logger().info("Revolt adapter shutting down");
        (*socket)->close();
        return;
      }
      logger().warn("Revolt WebSocket disconnected, reconnecting in " + backoff_.text());
      backoff_.wait(task_.shutdown);
    }
    logger().info("Revolt WebSocket loop stopped");
  }

 private:
  Connected listen(base::WebSocketClient& socket, const std::string& bot) {
    using Kind = base::WebSocketEvent::Kind;
    using Clock = std::chrono::steady_clock;
    // The first ping goes out as soon as the socket is open.
    Clock::time_point next_ping = Clock::now();
    while (true) {
      if (Clock::now() >= next_ping) {
        if (auto sent = socket.send_text(R"({"data":0,"type":"Ping"})"); !sent) {
          logger().warn("Revolt: heartbeat send failed: " + sent.error().text());
          return Connected::Lost;
        }
        next_ping = Clock::now() + task_.settings.ping_interval;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - Clock::now());
      auto event = socket.read(std::max(wait, std::chrono::milliseconds(1)), task_.shutdown);
      switch (event.kind) {
        case Kind::stopped:
          return Connected::Shutdown;
        case Kind::timed_out:
        case Kind::binary:
          continue;
        case Kind::ended:
          logger().info("Revolt WebSocket stream ended");
          return Connected::Lost;
        case Kind::error:
          logger().warn("Revolt WebSocket error: " + event.data);
          return Connected::Lost;
        case Kind::closed:
          logger().info("Revolt WebSocket closed by server");
          return Connected::Lost;
        case Kind::text:
          break;
      }
      nlohmann::json value = base::parse_json_or_discarded(event.data);
      if (value.is_discarded()) continue;
      const std::string type = json_text(json_member(value, "type")).value_or("");
      if (type == "Authenticated") {
        logger().info("Revolt: successfully authenticated");
      } else if (type == "Ready") {
        logger().info("Revolt: ready, receiving events");
      } else if (type == "Pong") {
        logger().debug("Revolt: pong received");
      } else if (type == "Error") {
        const std::string error = json_text(json_member(value, "error")).value_or("unknown");
        logger().warn("Revolt WebSocket error: " + error);
        if (error == "InvalidSession" || error == "NotAuthenticated") return Connected::Lost;
      } else if (type == "Message") {
        auto message = parse_revolt_message(value, bot);
        if (!message) continue;
        auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
        if (!queued && queued.error() != base::WaitError::stopped) return Connected::StreamGone;
      }
    }
  }

  RevoltTask& task_;
  ReconnectBackoff backoff_;
};

}  // namespace

std::optional<ChannelMessage> parse_revolt_message(const nlohmann::json& event,
                                                   const std::string& bot_user_id) {
  if (json_text(json_member(event, "type")) != "Message") return std::nullopt;
  const std::string author = json_text(json_member(event, "author")).value_or("");
  if (author == bot_user_id) return std::nullopt;
  if (author.find_first_not_of('0') == std::string::npos) return std::nullopt;
  const std::string channel = json_text(json_member(event, "channel")).value_or("");
  auto content = json_text(json_member(event, "content"));
  if (!content || content->empty()) return std::nullopt;
  ChannelMessage message;
  message.channel = ChannelType::custom_named("revolt");
  message.platform_message_id = json_text(json_member(event, "_id")).value_or("");
  message.sender = ChannelUser{channel, author, std::nullopt};
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = true;
  message.metadata["channel_id"] = channel;
  message.metadata["author_id"] = author;
  if (auto nonce = json_text(json_member(event, "nonce")); nonce && !nonce->empty()) {
    message.metadata["nonce"] = *nonce;
  }
  // Metadata values are scalars: a structured member travels as its JSON text, a scalar as it is.
  if (const nlohmann::json* replies = json_member(event, "replies")) {
    message.metadata["replies"] = metadata_value(*replies);
  }
  if (const nlohmann::json* attachments = json_member(event, "attachments");
      attachments && attachments->is_array() && !attachments->empty()) {
    message.metadata["attachments"] = metadata_value(*attachments);
  }
  // The channel is where the reply goes; the author is who the bridge authorises.
  message.metadata[std::string(kMetaSenderUserId)] = author;
  if (const nlohmann::json* mentions = json_member(event, "mentions");
      mentions && mentions->is_array() && !bot_user_id.empty() &&
      std::ranges::find(*mentions, nlohmann::json(bot_user_id)) != mentions->end()) {
    message.metadata[std::string(kMetaWasMentioned)] = true;
  }
  message.content = content->starts_with('/') ? ChannelContent{parse_slash_command(*content)}
                                              : ChannelContent::text(std::move(*content));
  return message;
}

RevoltAdapter::RevoltAdapter(extensions::SecretText bot_token, std::string api_url,
                             std::string ws_url, RevoltSettings settings)
    : bot_token_(std::move(bot_token)),
      api_url_(without_trailing_slashes(std::move(api_url))),
      ws_url_(without_trailing_slashes(std::move(ws_url))),
      settings_(settings) {}

RevoltAdapter::~RevoltAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> RevoltAdapter::start() {
  auto response = http_json("GET", api_url_ + "/users/@me", "", settings_.request_timeout,
                            {{"x-bot-token", bot_token_.view()}});
  if (!response) return std::unexpected(http_channel_error(response.error(), bot_token_.view()));
  if (!http_success(response->status)) {
    return std::unexpected(ChannelError::peer("Revolt authentication failed " +
                                              status_with_reason(response->status) + ": " +
                                              mask_secret(response->body, bot_token_.view())));
  }
  nlohmann::json me;
  try {
    me = base::parse_json_or_throw(response->body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  std::string id = json_text(json_member(me, "_id")).value_or("");
  std::string username = json_text(json_member(me, "username")).value_or("unknown");
  bot_user_id_->set(id);
  logger().info("Revolt adapter authenticated as " + username + " (" + id + ")");
  RevoltTask task{ws_url_,
                  bot_token_,
                  bot_user_id_,
                  settings_,
                  shutdown_.get_token(),
                  std::make_shared<MessageStream>(kMessageStreamCapacity)};
  auto messages = task.messages;
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable {
    RevoltLoop(task).run();
    task.messages->close();
    task.token.wipe();
  });
  return messages;
}

AdapterResult RevoltAdapter::post_message(const std::string& channel_id, std::string_view text) {
  const std::string url = api_url_ + "/channels/" + encode_path_segment(channel_id) + "/messages";
  for (auto chunk : split_message(text, kRevoltSplitLimit)) {
    auto response = http_json("POST", url, nlohmann::json{{"content", chunk}}.dump(),
                              settings_.request_timeout, {{"x-bot-token", bot_token_.view()}});
    if (!response) return std::unexpected(http_channel_error(response.error(), bot_token_.view()));
    if (!http_success(response->status)) {
      return std::unexpected(ChannelError::peer("Revolt send message error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, bot_token_.view())));
    }
  }
  return {};
}

AdapterResult RevoltAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* text = std::get_if<ChannelContent::Text>(&content.value)) {
    return post_message(user.platform_id, text->text);
  }
  if (const auto* image = std::get_if<ChannelContent::Image>(&content.value)) {
    return post_message(user.platform_id,
                        "![" + image->caption.value_or("image") + "](" + image->url + ")");
  }
  return post_message(user.platform_id, kUnsupported);
}

AdapterResult RevoltAdapter::send_typing(const ChannelUser& user) {
  // A typing notice that does not arrive changes nothing for the reply.
  (void)http_json("POST",
                  api_url_ + "/channels/" + encode_path_segment(user.platform_id) + "/typing", "",
                  settings_.request_timeout, {{"x-bot-token", bot_token_.view()}});
  return {};
}

AdapterResult RevoltAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
