// The Viber adapter: the token check, the webhook registration, the callback route and sending.
#include "velmiros/channels/viber/viber_adapter.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

// Connects Viber to the message stream. Starting checks the token, registers the webhook and then
// runs a server task whose callbacks are verified, read by read_viber_callback and put on the
// stream that start returns. Sending goes the other way, through JSON posts that carry the token
// in a header. Viber reports failures in the body's "status" as well as by HTTP status, so post
// deals with the second and most of its callers check the first.
const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::viber");
  return log;
}

constexpr std::size_t kPieceBytes = 7000;
// Larger callback bodies are beyond the limit handed to the server in start.
constexpr std::size_t kMaxCallbackBytes = 1024 * 1024;

// Text from users may hold invalid UTF-8; it is replaced here, since a plain dump would throw.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string status_message(const json& answer) {
  return json_text(json_member(answer, "status_message")).value_or("unknown error");
}

// Viber's success: the integer 0 (0.0 is not).
bool status_ok(const json& answer) {
  const json* status = json_member(answer, "status");
  return status && (status->is_number_integer() || status->is_number_unsigned()) &&
         status->get<std::int64_t>() == 0;
}

// What the callbacks share during one run of the server. It is held by shared_ptr, so it lives as
// long as the server's handler does.
struct CallbackRoute {
  CallbackRoute(extensions::SecretText token, std::chrono::seconds window,
                SharedMessageStream messages)
      : auth_token(std::move(token)), replays(window), stream(std::move(messages)) {}
  extensions::SecretText auth_token;
  ReplayGuard replays;
  SharedMessageStream stream;
  std::stop_token stop;
};

// The order matters: the signature comes first so that nothing in the body is used before it is
// proved genuine, then the timestamp, and last the replay check, which remembers what it sees.
InboundResponse handle_callback(CallbackRoute& route, const InboundRequest& request) {
  const auto signature = request.header("X-Viber-Content-Signature");
  // The MAC is taken over the body exactly as received and compared as 64 lowercase hex digits.
  if (!signature || !constant_time_equal(*signature, hex_lower(hmac_sha256(route.auth_token.view(),
                                                                           request.body)))) {
    logger().warn("Viber: callback refused: missing or invalid signature");
    return plain_answer(401, "Invalid signature");
  }
  auto body = json_request_body(request);
  if (!body) return body.error();
  const json* stamp = json_member(*body, "timestamp");
  // A missing timestamp, or one that is not an integer, ends as nullopt and is refused below like
  // one that is too old.
  auto millis = stamp && stamp->is_number_integer() ? std::optional(stamp->get<std::int64_t>())
                                                    : std::nullopt;
  auto sent_at = millis ? base::from_unix_millis(*millis) : std::nullopt;
  if (!sent_at || !route.replays.fresh(*sent_at)) {
    logger().warn("Viber: callback refused: timestamp outside the accepted window");
    return plain_answer(401, "Request timestamp outside the accepted window");
  }
  // The signature serves as the id, because the same body under the same token gives the same one.
  // A repeat is answered with 200, so the sender sees it as delivered.
  if (!route.replays.first_sight(*signature)) {
    logger().warn("Viber: replayed callback dropped");
    return plain_answer(200, "");
  }
  if (auto message = read_viber_callback(*body)) {
    // Fails only when the stream is gone or the adapter stops: the message is no longer wanted.
    (void)route.stream->send(std::move(*message), base::kWaitForever, route.stop);
  }
  return plain_answer(200, "");
}

}  // namespace

// Returns a message only for a "message" event with a sender and non-empty text. Other events and
// media give nullopt, which the callback route still answers with 200.
std::optional<ChannelMessage> read_viber_callback(const json& body) {
  if (json_text(json_member(body, "event")) != "message") return std::nullopt;
  const json* message = json_member(body, "message");
  const json* sender = json_member(body, "sender");
  if (!message || !sender) return std::nullopt;
  if (json_text(json_member(message, "type")) != "text") return std::nullopt;
  auto text = json_text(json_member(message, "text"));
  if (!text || text->empty()) return std::nullopt;
  ChannelMessage out;
  out.channel = ChannelType::custom_named("viber");
  // The token arrives as a number and is stored as decimal text; if it is not a non-negative
  // integer, the id is left unset.
  if (auto token = json_unsigned(json_member(body, "message_token"))) {
    out.platform_message_id = std::to_string(*token);
  }
  out.sender.platform_id = json_text(json_member(sender, "id")).value_or("");
  out.sender.display_name = json_text(json_member(sender, "name")).value_or("Unknown");
  if (text->starts_with('/')) {
    out.content.value = parse_slash_command(*text);
  } else {
    out.content = ChannelContent::text(std::move(*text));
  }
  // This is the time of receipt; the callback's own timestamp serves the freshness check only.
  out.timestamp = std::chrono::system_clock::now();
  out.metadata.emplace("sender_id", out.sender.platform_id);
  if (auto avatar = json_text(json_member(sender, "avatar")); avatar && !avatar->empty()) {
    out.metadata.emplace("sender_avatar", *avatar);
  }
  if (auto tracking = json_text(json_member(message, "tracking_data"))) {
    out.metadata.emplace("tracking_data", *tracking);
  }
  return out;
}

// Slashes at the end of the webhook URL are removed, so an address ending in "/hook//" is
// registered as "/hook".
ViberAdapter::ViberAdapter(extensions::SecretText auth_token, std::string webhook_url,
                           std::uint16_t webhook_port, ViberSettings settings)
    : auth_token_(std::move(auth_token)),
      webhook_url_(std::move(webhook_url)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {
  while (!webhook_url_.empty() && webhook_url_.back() == '/') webhook_url_.pop_back();
}

// Returns the parsed answer to any 2xx status without looking at Viber's own status field, which
// callers test with status_ok. The prefix names the operation in the error text.
ChannelResult<json> ViberAdapter::post(std::string_view path, const std::string& body,
                                       std::string_view failure_prefix) {
  auto answer = http_json("POST", settings_.api_base + std::string(path), body,
                          settings_.request_timeout, {{"X-Viber-Auth-Token", auth_token_.view()}});
  if (!answer) return std::unexpected(http_channel_error(answer.error(), auth_token_.view()));
  if (answer->status < 200 || answer->status > 299) {
    // The answer's body goes into the error text, so the token is masked in case the server
    // repeats it.
    return std::unexpected(ChannelError::peer(std::string(failure_prefix) +
                                              status_with_reason(answer->status) + ": " +
                                              mask_secret(answer->body, auth_token_.view())));
  }
  json parsed = base::parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) {
    return std::unexpected(
        ChannelError::malformed("Viber: the answer to " + std::string(path) + " is not JSON"));
  }
  return parsed;
}

// The body is empty because the token in the header identifies the account. Returns the account's
// name, or "Viber Bot" if none is given.
ChannelResult<std::string> ViberAdapter::validate_token() {
  auto answer = post("/pa/get_account_info", "", "Viber authentication failed ");
  if (!answer) return std::unexpected(answer.error());
  if (!status_ok(*answer))
    return std::unexpected(ChannelError::peer("Viber API error: " + status_message(*answer)));
  return json_text(json_member(*answer, "name")).value_or("Viber Bot");
}

AdapterResult ViberAdapter::register_webhook() {
  json body = {{"url", webhook_url_},
               {"event_types",
                {"delivered", "seen", "failed", "subscribed", "unsubscribed",
                 "conversation_started", "message"}},
               {"send_name", true},
               {"send_photo", true}};
  auto answer = post("/pa/set_webhook", dump(body), "Viber set_webhook failed ");
  if (!answer) return std::unexpected(answer.error());
  if (!status_ok(*answer)) {
    return std::unexpected(
        ChannelError::peer("Viber set_webhook error: " + status_message(*answer)));
  }
  logger().info("Viber webhook registered at " + webhook_url_);
  return {};
}

// Both requests must succeed before the task is spawned, so a bad token or refused registration is
// returned as an error. A failed bind happens later, in the task, and shows as a log line and a
// closed stream.
ChannelResult<SharedMessageStream> ViberAdapter::start() {
  auto name = validate_token();
  if (!name) return std::unexpected(name.error());
  logger().info("Viber adapter authenticated as " + *name);
  if (auto registered = register_webhook(); !registered) {
    return std::unexpected(registered.error());
  }
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  WebhookTaskSpec spec{"velmiros_channels::viber",
                       "Viber",
                       settings_.listen_host,
                       webhook_port_,
                       "/viber/webhook",
                       {"POST"},
                       {}};
  spec.limits.max_body_bytes = kMaxCallbackBytes;
  auto route = std::make_shared<CallbackRoute>(auth_token_, settings_.replay_window, stream);
  // The task uses this adapter's port slot through this; the destructor of tasks_ joins the
  // thread, so the slot outlives it.
  tasks_.spawn([this, spec, route, stream](std::stop_token stop) {
    // Set before the server runs, because handle_callback passes it to send so that a wait on a
    // full stream ends at shutdown.
    route->stop = stop;
    run_webhook_task(
        spec, [route](InboundRequest& request) { return handle_callback(*route, request); }, stream,
        stop, tasks_.port_slot());
  });
  return stream;
}

AdapterResult ViberAdapter::stop() {
  tasks_.stop();
  return {};
}

// Sends the pieces in order. A failed request or HTTP status ends the loop with an error, leaving
// earlier pieces sent; a non-zero Viber status is logged and the next piece still goes out.
AdapterResult ViberAdapter::api_send_text(const std::string& receiver, std::string_view text) {
  for (std::string_view piece : split_message(text, kPieceBytes)) {
    json body = {
        {"receiver", receiver},        {"min_api_version", 1}, {"sender", {{"name", sender_name_}}},
        {"tracking_data", "velmiros"}, {"type", "text"},       {"text", std::string(piece)}};
    auto answer = post("/pa/send_message", dump(body), "Viber send_message error ");
    if (!answer) return std::unexpected(answer.error());
    if (!status_ok(*answer)) {
      logger().warn("Viber send_message API error: " + status_message(*answer));
    }
  }
  return {};
}

// Text may become several messages, an image becomes one picture with its caption, and other
// content is replaced by a short notice.
AdapterResult ViberAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* text = std::get_if<ChannelContent::Text>(&content.value)) {
    return api_send_text(user.platform_id, text->text);
  }
  if (const auto* image = std::get_if<ChannelContent::Image>(&content.value)) {
    json body = {{"receiver", user.platform_id},        {"min_api_version", 1},
                 {"sender", {{"name", sender_name_}}},  {"type", "picture"},
                 {"text", image->caption.value_or("")}, {"media", image->url}};
    // Calls http_json directly instead of post, because a status outside 2xx is only logged here;
    // an error is returned when there was no answer at all.
    auto answer =
        http_json("POST", settings_.api_base + "/pa/send_message", dump(body),
                  settings_.request_timeout, {{"X-Viber-Auth-Token", auth_token_.view()}});
    if (!answer) return std::unexpected(http_channel_error(answer.error(), auth_token_.view()));
    if (answer->status < 200 || answer->status > 299) {
      logger().warn("Viber image send error " + status_with_reason(answer->status) + ": " +
                    mask_secret(answer->body, auth_token_.view()));
    }
    return {};
  }
  return api_send_text(user.platform_id, "(Unsupported content type)");
}

}  // namespace velmiros::channels
