// The DingTalk Stream adapter: the shared access token, the stream task and the sending.
#include "velmiros/channels/dingtalk_stream/dingtalk_stream_adapter.hpp"

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/dingtalk_stream/dingtalk_stream_frames.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::dingtalk_stream");
  return log;
}

constexpr std::size_t kChunkBytes = 20000;
// A token is replaced this long before it expires, so one handed out from the cache still has more
// than 300 seconds to run.
constexpr std::int64_t kRefreshMarginSeconds = 300;
// Used when the token reply gives no usable lifetime.
constexpr std::int64_t kDefaultLifetimeSeconds = 7200;
// The topic open_connection subscribes to. Incoming frames are sorted by their type, not compared
// with this value.
constexpr std::string_view kTopic = "/v1.0/im/bot/messages/get";
// The longest one read waits. Running out of it is no error; the loop just reads again.
constexpr std::chrono::milliseconds kReadSlice{std::chrono::seconds(30)};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Invalid UTF-8 is replaced instead of making dump() throw, so a damaged message text cannot end
// the stream task or a send with an exception.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The address as it may be logged: its query carries the one-time ticket.
std::string without_query(std::string_view url) {
  // "/connect?ticket=abc" is logged as "/connect". Without a '?' find() gives npos and the whole
  // address is kept.
  return std::string(url.substr(0, url.find('?')));
}

}  // namespace

// Doubles the wait with each failure up to 60 units: with a unit of one second, 1 failure gives 2
// s, 2 give 4 s, 5 give 32 s, and 6 or more give 60 s, as 64 is cut to 60.
std::chrono::milliseconds dingtalk_stream_backoff(std::uint32_t failures,
                                                  std::chrono::milliseconds unit) {
  // Clamped before the shift because the failure count can keep growing while the service is
  // unreachable, and shifting by the width of the type or more is undefined.
  const std::uint32_t n = std::min<std::uint32_t>(failures, 6);
  return std::min(unit * (std::int64_t{1} << n), unit * 60);
}

// Gives nothing for payloads that are not text or are blank after trimming; handle_stream_frame
// still acknowledges those.
std::optional<ChannelMessage> dingtalk_stream_message(const json& data) {
  const std::string text = dump(data);
  auto payload = parse_callback_payload(text);
  // The payload may come as a JSON value or as a string that itself holds JSON. Dumping a string
  // only yields a quoted literal, so the second attempt parses the string's contents.
  if (!payload && data.is_string()) payload = parse_callback_payload(data.get<std::string>());
  if (!payload || payload->msgtype != "text" || !payload->text) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(*payload->text);
  if (trimmed.empty()) return std::nullopt;
  ChannelMessage message;
  message.channel = ChannelType::custom_named("dingtalk_stream");
  message.platform_message_id = payload->message_id;
  // The staff id is preferred and the sender id is the fallback. Whichever is chosen becomes
  // platform_id, which send() later puts into "userIds" to address the reply.
  message.sender =
      ChannelUser{payload->sender_staff_id.empty() ? payload->sender_id : payload->sender_staff_id,
                  payload->sender_nick, std::nullopt};
  if (trimmed.starts_with('/')) {
    message.content.value = parse_slash_command(trimmed);
  } else {
    message.content = ChannelContent::text(std::string(trimmed));
  }
  message.timestamp = std::chrono::system_clock::now();
  message.is_group = payload->conversation_type == "2";
  message.metadata.emplace("conversation_id", payload->conversation_id);
  // The robot is sent only the group messages that mention it.
  if (message.is_group) message.metadata.emplace(kMetaWasMentioned, true);
  return message;
}

DingTalkStreamAdapter::DingTalkStreamAdapter(std::string app_key, extensions::SecretText app_secret,
                                             std::string robot_code,
                                             DingTalkStreamSettings settings)
    : app_key_(std::move(app_key)),
      app_secret_(std::move(app_secret)),
      robot_code_(std::move(robot_code)),
      settings_(std::move(settings)) {}

// The stream task works through `this`, so it must be joined before the members go away, and the
// stop must come first or its reconnect loop would not end. The task takes token_mutex_ but not
// tasks_mutex_, so joining under the latter cannot deadlock with it.
DingTalkStreamAdapter::~DingTalkStreamAdapter() {
  shutdown_.request_stop();
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

// Serves the cached token or fetches a new one, for the stream task and for callers of send()
// alike. With refuse_error_status a 4xx or 5xx reply becomes an error naming the status; without
// it the body alone decides, and one lacking a token ends as "missing accessToken".
ChannelResult<std::string> DingTalkStreamAdapter::access_token(bool refuse_error_status) {
  // Taken before the request, so the expiry is counted from slightly too early, never too late,
  // however long the reply takes.
  const std::int64_t now = unix_now();
  {
    std::lock_guard lock(token_mutex_);
    // With an expiry of 10000, the token is reused at 9699, since 9999 is below 10000, and fetched
    // anew from 9700 on.
    if (!token_.empty() && now + kRefreshMarginSeconds < token_expires_at_) return token_;
  }
  // No lock is held during the request: two callers may each fetch one, the later store wins.
  const json body = {{"appKey", app_key_}, {"appSecret", app_secret_.view()}};
  auto response = http_json("POST", settings_.api_base + "/v1.0/oauth2/accessToken", dump(body),
                            settings_.request_timeout, {}, shutdown_.get_token());
  if (!response) return std::unexpected(http_channel_error(response.error(), app_secret_.view()));
  if (refuse_error_status && response->status >= 400 && response->status <= 599) {
    return std::unexpected(ChannelError::peer("HTTP status client error (" +
                                              status_with_reason(response->status) + ") for url (" +
                                              settings_.api_base + "/v1.0/oauth2/accessToken)"));
  }
  json reply;
  try {
    reply = base::parse_json_or_throw(response->body);
  } catch (const json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  auto token = json_text(json_member(reply, "accessToken"));
  if (!token) return std::unexpected(ChannelError::malformed("missing accessToken"));
  std::int64_t lifetime = kDefaultLifetimeSeconds;
  // A lifetime that is absent or above INT32_MAX leaves the default of 7200 in place. One of 300
  // seconds or less is accepted, but the refresh margin then makes each call fetch again.
  if (auto expire = json_unsigned(json_member(reply, "expireIn"));
      expire && *expire <= static_cast<std::uint64_t>(INT32_MAX)) {
    lifetime = static_cast<std::int64_t>(*expire);
  }
  // Token and expiry change under one lock, so a reader cannot pair a new token with an old
  // expiry.
  std::lock_guard lock(token_mutex_);
  token_ = *token;
  token_expires_at_ = now + lifetime;
  return *token;
}

// Trades the access token for an endpoint and a ticket and joins them into the address to connect
// to. The ticket is good for one connection, so run_stream_loop calls this before each attempt. An
// endpoint that already has a query gets "&ticket=", any other "?ticket=".
ChannelResult<std::string> DingTalkStreamAdapter::open_connection(const std::string& token,
                                                                  std::stop_token stop) {
  // The ordered variant keeps the keys in the order written here, where plain json would sort
  // them.
  nlohmann::ordered_json request;
  request["clientId"] = app_key_;
  request["clientSecret"] = app_secret_.view();
  request["subscriptions"] = nlohmann::ordered_json::array(
      {nlohmann::ordered_json{{"type", "CALLBACK"}, {"topic", std::string(kTopic)}}});
  request["ua"] = "marlquin/0.3";
  request["localIp"] = "";
  auto response = http_json(
      "POST", settings_.api_base + "/v1.0/gateway/connections/open",
      request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
      settings_.request_timeout, {{"x-acs-dingtalk-access-token", token}}, std::move(stop));
  if (!response) return std::unexpected(http_channel_error(response.error(), app_secret_.view()));
  auto opened = parse_open_connection_response(response->body);
  if (!opened) return std::unexpected(opened.error());
  // The ticket is a credential: it travels percent-encoded.
  return opened->endpoint + (opened->endpoint.find('?') == std::string::npos ? "?" : "&") +
         "ticket=" + encode_path_segment(opened->ticket);
}

namespace {

// One text frame: acknowledged unless it is no frame at all; a callback's message goes into
// the stream first.
void handle_stream_frame(base::WebSocketClient& socket, std::string_view text,
                         MessageStream& stream, std::stop_token stop) {
  auto frame = parse_proto_frame(text);
  if (!frame) {
    logger().warn("DingTalk Stream: bad frame: " + frame.error().message);
    return;
  }
  std::string topic = frame->headers.topic;
  // A ping is answered with the topic "pong"; any other frame gets its own topic back in the
  // acknowledgement.
  if (frame->type == "SYSTEM" && topic == "ping") {
    topic = "pong";
  } else if (frame->type == "CALLBACK" || frame->type == "EVENT") {
    if (auto message = dingtalk_stream_message(frame->data)) {
      // Waits as long as the stream has no room, which also holds back the acknowledgement and the
      // next read. A failed send is logged as an error only if no stop was requested, since a stop
      // makes it expected.
      if (!stream.send(std::move(*message), base::kWaitForever, stop) && !stop.stop_requested()) {
        logger().error("DingTalk Stream: channel receiver dropped");
      }
    }
  }
  // A failed acknowledgement shows as a broken connection on the next read.
  (void)socket.send_text(encode_stream_ack(frame->headers.message_id, topic));
}

}  // namespace

// Each round gets a token, opens an endpoint, connects and reads until the connection ends, then
// waits and starts over. Failures are logged and retried rather than reported to a caller; only a
// stop ends the loop, and both ways out close the stream so that its reader learns of the end.
void DingTalkStreamAdapter::run_stream_loop(const SharedMessageStream& stream,
                                            std::stop_token stop) {
  std::uint32_t failures = 0;
  // The result can be ignored at the call sites: after a wait cut short by a stop, `continue`
  // leads back to the stop check at the top.
  auto back_off = [&] {
    return pause_unless_stopped(dingtalk_stream_backoff(++failures, settings_.backoff_unit), stop);
  };
  using Kind = base::WebSocketEvent::Kind;
  while (true) {
    if (stop.stop_requested()) {
      logger().info("DingTalk Stream: shutdown requested");
      break;
    }
    auto token = access_token(false);
    if (!token) {
      logger().warn("DingTalk Stream: token fetch failed: " + token.error().text());
      back_off();
      continue;
    }
    auto url = open_connection(*token, stop);
    if (!url) {
      logger().warn("DingTalk Stream: endpoint fetch failed: " + url.error().text());
      back_off();
      continue;
    }
    logger().info("DingTalk Stream: connecting to " + without_query(*url) + "...");
    base::WebSocketOptions options;
    options.connect_timeout = settings_.connect_timeout;
    auto socket = base::WebSocketClient::connect(*url, options, stop);
    // The connect error may quote the address, whose query holds the ticket, so the address is
    // masked in the log line.
    if (!socket) {
      logger().warn("DingTalk Stream: WS connect failed: " +
                    mask_secret(socket.error().text(), *url));
      back_off();
      continue;
    }
    logger().info("DingTalk Stream: connected");
    // Only failures in a row lengthen the wait. After a connection that was established and then
    // lost, the count goes from 0 to 1 and the pause is 2 units.
    failures = 0;
    bool reading = true;
    // A `break` inside the switch leaves only the switch, so the flag is what ends the reading.
    // Timeouts and binary frames leave it set and go on to the next read.
    while (reading) {
      auto event = (*socket)->read(kReadSlice, stop);
      switch (event.kind) {
        case Kind::stopped:
          logger().info("DingTalk Stream: graceful shutdown");
          // Needed here because the return skips the close at the end of the function.
          stream->close();
          return;
        case Kind::timed_out:
        case Kind::binary:
          break;
        case Kind::ended:
          logger().warn("DingTalk Stream: connection closed");
          reading = false;
          break;
        case Kind::error:
          logger().warn("DingTalk Stream: WS error: " + event.data);
          reading = false;
          break;
        case Kind::closed:
          logger().info("DingTalk Stream: close frame");
          reading = false;
          break;
        case Kind::text:
          handle_stream_frame(**socket, event.data, *stream, stop);
          break;
      }
    }
    // Computed here rather than through back_off() because the log line needs the wait. Dividing
    // by the unit gives the number of units, so backoff_unit must not be zero.
    const auto wait = dingtalk_stream_backoff(++failures, settings_.backoff_unit);
    logger().info("DingTalk Stream: reconnecting in " +
                  std::to_string(wait / settings_.backoff_unit) + "s");
    // A stop during the wait ends it at once; the loop's top then ends the task.
    (void)pause_unless_stopped(wait, stop);
  }
  stream->close();
}

// Returns before any connection exists and does not report connection trouble; the task keeps
// retrying and the trouble shows only in the log.
ChannelResult<SharedMessageStream> DingTalkStreamAdapter::start() {
  logger().info("DingTalk Stream adapter starting WebSocket connection");
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  tasks_.emplace_back([this, stream, stop = shutdown_.get_token()](std::stop_token) {
    run_stream_loop(stream, stop);
  });
  return stream;
}

// Returns without waiting for the task. The same stop also cuts short a token request in progress,
// since access_token() passes shutdown_'s token along.
AdapterResult DingTalkStreamAdapter::stop() {
  shutdown_.request_stop();
  return {};
}

// Sends to one user, named by platform_id, and refuses an empty one before any request is made. A
// failing chunk ends the send at once; the chunks before it have already gone out.
AdapterResult DingTalkStreamAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (user.platform_id.empty()) {
    return std::unexpected(
        ChannelError::invalid_input("DingTalk Stream: no platform_id to reply to"));
  }
  // Fetched once for all chunks; the refresh margin covers the time a longer reply takes.
  auto token = access_token(true);
  if (!token) return std::unexpected(token.error());
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  const std::string whole = text ? text->text : std::string("(unsupported)");
  const auto chunks = split_message(whole, kChunkBytes);
  for (std::string_view chunk : chunks) {
    // "msgParam" is a string holding JSON, not a nested object, so it is dumped separately and
    // then escaped with the body: "hi" goes out as "{\"content\":\"hi\"}".
    const json param = {{"content", std::string(chunk)}};
    const json body = {{"robotCode", robot_code_},
                       {"userIds", json::array({user.platform_id})},
                       {"msgKey", "sampleText"},
                       {"msgParam", dump(param)}};
    // No stop token is passed, so a stop does not abort a chunk that is being sent.
    auto response =
        http_json("POST", settings_.api_base + "/v1.0/robot/oToMessages/batchSend", dump(body),
                  settings_.request_timeout, {{"x-acs-dingtalk-access-token", *token}});
    if (!response) return std::unexpected(http_channel_error(response.error(), *token));
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(ChannelError::peer("DingTalk batchSend error " +
                                                status_with_reason(response->status) + ": " +
                                                mask_secret(response->body, *token)));
    }
    // A single chunk goes out without a pause; with two or more the pause follows each one, the
    // last included.
    if (chunks.size() >= 2) {
      // On a stop the pause ends at once and the rest of the reply goes out unpaused.
      (void)pause_unless_stopped(settings_.chunk_pause, shutdown_.get_token());
    }
  }
  return {};
}

}  // namespace velmiros::channels
