// The Pumble adapter: authentication, the event route and the message posts.
#include "velmiros/channels/pumble/pumble_adapter.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::pumble");
  return log;
}

constexpr std::size_t kPieceBytes = 4000;
constexpr std::size_t kMaxEventBytes = 1024 * 1024;
constexpr std::string_view kUnsupported = "(Unsupported content type)";

std::string text_of(const ChannelContent& content) {
  if (const auto* t = std::get_if<ChannelContent::Text>(&content.value)) return t->text;
  return std::string(kUnsupported);
}

// The first of two members that is a text.
std::optional<std::string> text_or(const json& body, std::string_view first,
                                   std::string_view second) {
  if (auto value = json_text(json_member(body, first))) return value;
  return json_text(json_member(body, second));
}

// What the requests to the event path share. start() makes one and the web task keeps it alive, so
// the replay guard remembers signatures from one request to the next.
struct EventRoute {
  EventRoute(std::string bot, extensions::SecretText secret, std::chrono::seconds window,
             SharedMessageStream messages)
      : bot_user_id(std::move(bot)),
        signing_secret(std::move(secret)),
        replays(window),
        stream(std::move(messages)) {}
  std::string bot_user_id;
  extensions::SecretText signing_secret;
  ReplayGuard replays;
  SharedMessageStream stream;
  // Empty until the task sets it, and an empty token never reports a stop. It must be set before
  // the first request is handled, or a send waiting on a full stream could not be interrupted.
  std::stop_token stop;
};

// The signature is checked before anything else, so the timestamp is not interpreted and the body
// is not parsed for an unsigned request. The time window, the JSON and the replay test follow in
// that order.
InboundResponse handle_event(EventRoute& route, const InboundRequest& request) {
  const auto signature = request.header("X-Pumble-Request-Signature");
  const auto timestamp = request.header("X-Pumble-Request-Timestamp");
  // The test for missing headers comes first, so the dereferences behind it always have a value.
  // The signature covers the timestamp too, so the time checked next is the one that was signed.
  if (!signature || !timestamp ||
      !constant_time_equal(
          *signature, pumble_signature(route.signing_secret.view(), *timestamp, request.body))) {
    logger().warn("Pumble: event refused: missing or invalid signature");
    return plain_answer(401, "Invalid signature");
  }
  // The header holds Unix time in milliseconds. Text that is not a number, or a number with no
  // valid time, gets the same 401 as a request outside the window.
  auto millis = parse_i64(*timestamp);
  auto sent_at = millis ? base::from_unix_millis(*millis) : std::nullopt;
  if (!sent_at || !route.replays.fresh(*sent_at)) {
    logger().warn("Pumble: event refused: timestamp outside the accepted window");
    return plain_answer(401, "Request timestamp outside the accepted window");
  }
  auto body = json_request_body(request);
  if (!body) return body.error();
  // An identical timestamp and body give an identical signature, so a repeated request is found by
  // it. As this comes after the parse, a request refused for its body does not use up its
  // signature. A repeat is answered 200, like an accepted event.
  if (!route.replays.first_sight(*signature)) {
    logger().warn("Pumble: replayed event dropped");
    return json_answer(200, "{}");
  }
  auto outcome = read_pumble_event(*body, route.bot_user_id);
  // A verification request or an ignored event has no message but still gets its answer below.
  // With a message, the HTTP answer waits until the stream has room.
  if (outcome.message) {
    // Fails only when the stream is gone or the adapter stops: the message is no longer wanted.
    (void)route.stream->send(std::move(*outcome.message), base::kWaitForever, route.stop);
  }
  return json_answer(200, outcome.answer);
}

}  // namespace

// Signs the timestamp, a colon and the raw body: "1000" and "{}" give "1000:{}", 7 bytes as
// reserved. The body must be the bytes as received, since JSON written out again could differ in
// spacing or order. The result is lower-case hex, so a signature in capitals would not match.
std::string pumble_signature(std::string_view signing_secret, std::string_view timestamp,
                             std::string_view body) {
  std::string signed_text;
  signed_text.reserve(timestamp.size() + 1 + body.size());
  signed_text.append(timestamp).append(":").append(body);
  return hex_lower(hmac_sha256(signing_secret, signed_text));
}

// Works on the parsed body alone and keeps no state. The early returns for ignored events leave
// the outcome without a message and with its default answer, which handle_event() sends with
// status 200.
PumbleEventOutcome read_pumble_event(const json& body, std::string_view bot_user_id) {
  PumbleEventOutcome outcome;
  const auto type = json_text(json_member(body, "type"));
  if (type == "url_verification") {
    // The verification handshake expects its challenge back. A missing one is answered with an
    // empty text.
    outcome.answer =
        json{{"challenge", json_text(json_member(body, "challenge")).value_or("")}}.dump();
    return outcome;
  }
  if (type != "message" && type != "message.new") return outcome;
  // A top-level text that is a string is taken as it stands, an empty one too.
  auto text = json_text(json_member(body, "text"));
  // The nested text counts when the top-level one is absent or no string. With an empty top-level
  // text and "hi" nested, the nested one is not looked at and the event is ignored.
  if (!text) text = json_text(json_member(json_member(body, "message"), "text"));
  if (!text || text->empty()) return outcome;
  const std::string user = text_or(body, "user", "user_id").value_or("");
  // Drops the bot's own posts, which would otherwise come back as new messages and have it answer
  // itself.
  if (user == bot_user_id) return outcome;
  ChannelMessage message;
  message.channel = ChannelType::custom_named("pumble");
  message.platform_message_id = text_or(body, "ts", "timestamp").value_or("");
  // The address is the channel, not the person, because send() posts to the sender's platform_id.
  // The person who wrote is kept in the metadata as user_id.
  message.sender.platform_id = text_or(body, "channel", "channel_id").value_or("");
  message.sender.display_name = json_text(json_member(body, "user_name")).value_or("unknown");
  if (text->starts_with('/')) {
    message.content.value = parse_slash_command(*text);
  } else {
    message.content = ChannelContent::text(std::move(*text));
  }
  message.timestamp = std::chrono::system_clock::now();
  // Just "im" marks a direct message. An event without a channel_type therefore counts as a group
  // message.
  message.is_group = json_text(json_member(body, "channel_type")) != "im";
  message.thread_id = json_text(json_member(body, "thread_ts"));
  message.metadata.emplace("user_id", user);
  if (!message.platform_message_id.empty()) {
    message.metadata.emplace("ts", message.platform_message_id);
  }
  outcome.message = std::move(message);
  return outcome;
}

PumbleAdapter::PumbleAdapter(extensions::SecretText bot_token,
                             extensions::SecretText signing_secret, std::uint16_t webhook_port,
                             PumbleSettings settings)
    : bot_token_(std::move(bot_token)),
      signing_secret_(std::move(signing_secret)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {}

// The task is spawned last, after the secret, the token and the answer have been checked, so a
// start that fails leaves nothing running.
ChannelResult<SharedMessageStream> PumbleAdapter::start() {
  // Events are taken only as Pumble signs them; without the secret none could be checked.
  if (signing_secret_.view().empty()) {
    return std::unexpected(
        ChannelError::config("Pumble signing secret missing: events cannot be verified"));
  }
  auto answer = http_json("GET", settings_.api_base + "/auth.test", "", settings_.request_timeout,
                          {{"Authorization", "Bearer " + bot_token_.view()}});
  if (!answer) return std::unexpected(http_channel_error(answer.error(), bot_token_.view()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ChannelError::peer("Pumble authentication failed"));
  }
  // Read like every peer answer: nesting is bounded.
  json me = base::parse_json_or_discarded(answer->body);
  if (me.is_discarded())
    return std::unexpected(ChannelError::malformed("Pumble: auth.test answer is not JSON"));
  // The id goes into the route, where read_pumble_event() compares it with the author of each
  // message.
  auto bot_id = text_or(me, "user_id", "bot_id").value_or("unknown");
  logger().info("Pumble adapter authenticated (bot_id: " + bot_id + ")");

  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  WebhookTaskSpec spec{"velmiros_channels::pumble",
                       "Pumble",
                       settings_.listen_host,
                       webhook_port_,
                       "/pumble/events",
                       {"POST"},
                       {}};
  spec.limits.max_body_bytes = kMaxEventBytes;
  auto route =
      std::make_shared<EventRoute>(bot_id, signing_secret_, settings_.replay_window, stream);
  // The route and the stream are shared with the task, but the port slot is reached through this,
  // so the adapter must outlive the task.
  tasks_.spawn([this, spec, route, stream](std::stop_token stop) {
    // The token exists once the task runs, so it is put into the route here, before
    // run_webhook_task() can hand over a request.
    route->stop = stop;
    run_webhook_task(
        spec, [route](InboundRequest& request) { return handle_event(*route, request); }, stream,
        stop, tasks_.port_slot());
  });
  return stream;
}

AdapterResult PumbleAdapter::stop() {
  tasks_.stop();
  return {};
}

// Common path of plain and threaded replies, which differ in the thread and the error prefix. The
// pieces are posted one after the other and the first failure ends the call, so earlier pieces
// stay in the channel.
AdapterResult PumbleAdapter::post_pieces(const std::string& channel, std::string_view text,
                                         std::optional<std::string_view> thread_ts,
                                         std::string_view error_prefix) {
  const std::string url = settings_.api_base + "/messages";
  for (std::string_view piece : split_message(text, kPieceBytes)) {
    json body = json::object();
    body["channel"] = channel;
    body["text"] = std::string(piece);
    // Set on each piece; a piece without it would land in the channel outside the thread.
    if (thread_ts) body["thread_ts"] = std::string(*thread_ts);
    // The JSON library throws on invalid UTF-8 when it writes a string. The replace handler puts
    // the replacement character there instead, so a bad byte does not cost the whole reply.
    auto answer =
        http_json("POST", url, body.dump(-1, ' ', false, json::error_handler_t::replace),
                  settings_.request_timeout, {{"Authorization", "Bearer " + bot_token_.view()}});
    if (!answer) return std::unexpected(http_channel_error(answer.error(), bot_token_.view()));
    if (answer->status < 200 || answer->status > 299) {
      // The peer's answer is quoted in the error, so the bot token is masked in case the answer
      // repeats it.
      return std::unexpected(ChannelError::peer(std::string(error_prefix) +
                                                status_with_reason(answer->status) + ": " +
                                                mask_secret(answer->body, bot_token_.view())));
    }
  }
  return {};
}

AdapterResult PumbleAdapter::post_message(const std::string& channel, std::string_view text) {
  return post_pieces(channel, text, std::nullopt, "Pumble API error ");
}

// The platform_id is the channel that read_pumble_event() stored as the sender's address.
AdapterResult PumbleAdapter::send(const ChannelUser& user, ChannelContent content) {
  return post_message(user.platform_id, text_of(content));
}

// The thread id is the thread_ts that read_pumble_event() put into the message, passed back
// unchanged.
AdapterResult PumbleAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                            std::string_view thread_id) {
  return post_pieces(user.platform_id, text_of(content), thread_id, "Pumble thread reply error ");
}

}  // namespace velmiros::channels
