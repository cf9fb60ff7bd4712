// The Gotify adapter: the credential check, the receive task on the message stream, the
// parsing of frames and the posting of replies.
#include "velmiros/channels/gotify/gotify_adapter.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"
#include "velmiros/text/replace.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::gotify");
  return log;
}

constexpr std::string_view kUnsupported = "(Unsupported content type)";
constexpr std::string_view kReplyTitle = "VelmirOS";
constexpr std::size_t kAnswerBytes = 256 * 1024;

struct GotifyTask {
  std::string ws_url;
  extensions::SecretText client_token;
  GotifySettings settings;
  std::stop_token shutdown;
  std::shared_ptr<GotifyAdapter::OwnPosts> own;
  SharedMessageStream messages;
};

enum class StreamEnd { Reconnect, Shutdown, StreamGone };

StreamEnd read_frames(GotifyTask& task, base::WebSocketClient& socket) {
  while (true) {
    auto event = socket.read(task.settings.read_slice, task.shutdown);
    switch (event.kind) {
      case base::WebSocketEvent::Kind::stopped:
        logger().info("Gotify adapter shutting down");
        return StreamEnd::Shutdown;
      case base::WebSocketEvent::Kind::timed_out:
      case base::WebSocketEvent::Kind::binary:
        continue;
      case base::WebSocketEvent::Kind::closed:
        logger().info("Gotify: WebSocket closed by server");
        return StreamEnd::Reconnect;
      case base::WebSocketEvent::Kind::ended:
        logger().info("Gotify: WebSocket stream ended");
        return StreamEnd::Reconnect;
      case base::WebSocketEvent::Kind::error:
        logger().warn("Gotify: WebSocket read error: " +
                      mask_secret(event.data, task.client_token.view()));
        return StreamEnd::Reconnect;
      case base::WebSocketEvent::Kind::text:
        break;
    }
    auto message = parse_gotify_message(event.data);
    if (!message || task.own->is_own(*message)) continue;
    auto queued =
        task.messages->send(gotify_to_channel_message(*message), base::kWaitForever, task.shutdown);
    if (!queued && queued.error() == base::WaitError::closed) return StreamEnd::StreamGone;
  }
}

void run_gotify_loop(GotifyTask task) {
  // The stream's wait doubles up to 120 units.
  ReconnectBackoff backoff(task.settings.backoff_unit, 120);
  base::WebSocketOptions options;
  options.extra_trusted_pem = task.settings.extra_trusted_pem;
  options.max_message_bytes = kAnswerBytes;
  while (true) {
    if (task.shutdown.stop_requested()) {
      logger().info("Gotify WebSocket loop stopped");
      break;
    }
    logger().info("Gotify: connecting WebSocket...");
    auto socket = base::WebSocketClient::connect(task.ws_url, options, task.shutdown);
    if (!socket) {
      logger().warn("Gotify: WebSocket connection failed: " +
                    mask_secret(socket.error().text(), task.client_token.view()) +
                    ", backing off " + backoff.text());
      backoff.wait(task.shutdown);
      continue;
    }
    backoff.reset();
    logger().info("Gotify: WebSocket connected");
    StreamEnd end = read_frames(task, **socket);
    if (end != StreamEnd::Reconnect) break;
    if (task.shutdown.stop_requested()) continue;
    logger().warn("Gotify: reconnecting in " + backoff.text() + "...");
    backoff.wait(task.shutdown);
  }
  task.messages->close();
}

// The HTTP client's error without the request's URL, which carries a token.
std::string request_error(const base::HttpError& error, std::string_view url,
                          std::string_view token) {
  return mask_secret(text::replace_all(error.message, url, "<url>"), token);
}

}  // namespace

std::optional<GotifyMessage> parse_gotify_message(std::string_view frame) {
  auto value = base::parse_json_or_discarded(frame);
  if (value.is_discarded()) return std::nullopt;
  auto id = json_unsigned(json_member(value, "id"));
  auto text = json_text(json_member(value, "message"));
  if (!id || !text || text->empty()) return std::nullopt;
  GotifyMessage message;
  message.id = *id;
  message.message = std::move(*text);
  message.title = json_text(json_member(value, "title")).value_or("");
  message.priority =
      static_cast<std::uint8_t>(json_unsigned(json_member(value, "priority")).value_or(0) & 0xFF);
  message.app_id = json_unsigned(json_member(value, "appid")).value_or(0);
  return message;
}

ChannelMessage gotify_to_channel_message(const GotifyMessage& gotify) {
  ChannelMessage message;
  message.channel = ChannelType::custom_named("gotify");
  message.platform_message_id = "gotify-" + std::to_string(gotify.id);
  std::string app = "app-" + std::to_string(gotify.app_id);
  message.sender = ChannelUser{app, gotify.title.empty() ? app : gotify.title, std::nullopt};
  if (gotify.message.starts_with('/')) {
    message.content = ChannelContent{parse_slash_command(gotify.message)};
  } else {
    message.content = ChannelContent::text(gotify.message);
  }
  message.timestamp = std::chrono::system_clock::now();
  message.metadata["title"] = gotify.title;
  message.metadata["priority"] = std::int64_t{gotify.priority};
  message.metadata["app_id"] = static_cast<std::int64_t>(
      std::min<std::uint64_t>(gotify.app_id, std::numeric_limits<std::int64_t>::max()));
  message.metadata.emplace(kMetaSenderUserId, app);
  return message;
}

std::string gotify_stream_url(std::string_view server_url, std::string_view client_token) {
  std::string url = text::replace_all(server_url, "https://", "wss://");
  url = text::replace_all(url, "http://", "ws://");
  return url + "/stream?token=" + std::string(client_token);
}

void GotifyAdapter::OwnPosts::posting(std::string text) {
  std::lock_guard lock(mutex_);
  if (texts_.size() == 2 * kMessageStreamCapacity) texts_.pop_front();
  texts_.push_back(std::move(text));
}

void GotifyAdapter::OwnPosts::posted(std::uint64_t app_id) {
  std::lock_guard lock(mutex_);
  app_id_ = app_id;
}

bool GotifyAdapter::OwnPosts::is_own(const GotifyMessage& message) {
  std::lock_guard lock(mutex_);
  auto text = std::find(texts_.begin(), texts_.end(), message.message);
  bool own_text = message.title.starts_with(kReplyTitle) && text != texts_.end();
  if (own_text) texts_.erase(text);
  return own_text || (app_id_ && *app_id_ == message.app_id);
}

GotifyAdapter::GotifyAdapter(std::string server_url, extensions::SecretText app_token,
                             extensions::SecretText client_token, GotifySettings settings)
    : server_url_(without_trailing_slashes(std::move(server_url))),
      app_token_(std::move(app_token)),
      client_token_(std::move(client_token)),
      settings_(std::move(settings)) {}

GotifyAdapter::~GotifyAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  tasks_.clear();  // joins
}

ChannelResult<SharedMessageStream> GotifyAdapter::start() {
  base::HttpRequest check;
  check.url = server_url_ + "/current/user?token=" + client_token_.view();
  check.timeout = settings_.request_timeout;
  check.max_body_bytes = kAnswerBytes;
  std::string url = check.url;
  auto response = base::http_request(std::move(check));
  if (!response)
    return std::unexpected(
        ChannelError::connect(request_error(response.error(), url, client_token_.view())));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ChannelError::peer("Gotify auth failed (HTTP " +
                                              status_with_reason(response->status) + ")"));
  }
  auto user = base::parse_json_or_discarded(response->body);
  if (user.is_discarded())
    return std::unexpected(ChannelError::malformed("error decoding response body: not JSON"));
  logger().info("Gotify adapter authenticated as " +
                json_text(json_member(user, "name")).value_or("gotify-user"));
  auto messages = std::make_shared<MessageStream>(kMessageStreamCapacity);
  std::string stream_base = settings_.stream_base.empty() ? server_url_ : settings_.stream_base;
  GotifyTask task{gotify_stream_url(stream_base, client_token_.view()),
                  client_token_,
                  settings_,
                  shutdown_.get_token(),
                  own_,
                  messages};
  std::lock_guard lock(tasks_mutex_);
  tasks_.emplace_back([task = std::move(task)]() mutable { run_gotify_loop(std::move(task)); });
  return messages;
}

AdapterResult GotifyAdapter::send(const ChannelUser& /*user*/, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  std::string_view body = text ? std::string_view(text->text) : kUnsupported;
  auto parts = split_message(body, kGotifySplitLimit);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string title = parts.size() == 1
                            ? std::string(kReplyTitle)
                            : std::string(kReplyTitle) + " (" + std::to_string(i + 1) + "/" +
                                  std::to_string(parts.size()) + ")";
    nlohmann::ordered_json post = {{"title", title}, {"message", parts[i]}, {"priority", 5}};
    std::string url = server_url_ + "/message?token=" + app_token_.view();
    own_->posting(std::string(parts[i]));
    auto response =
        http_json("POST", url, post.dump(), settings_.request_timeout, {}, shutdown_.get_token());
    if (!response)
      return std::unexpected(
          ChannelError::connect(request_error(response.error(), url, app_token_.view())));
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(ChannelError::peer(
          "Gotify API error " + status_with_reason(response->status) + ": " + response->body));
    }
    auto answer = base::parse_json_or_discarded(response->body);
    if (auto app = json_unsigned(json_member(answer, "appid"))) own_->posted(*app);
  }
  return {};
}

AdapterResult GotifyAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

}  // namespace velmiros::channels
