// The Messenger adapter: the page check, the webhook's handshake and deliveries, and the Send
// API calls.
#include "velmiros/channels/messenger/messenger_adapter.hpp"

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
  static const base::Logger log("velmiros_channels::messenger");
  return log;
}

constexpr std::size_t kPieceBytes = 2000;
constexpr std::size_t kMaxDeliveryBytes = 1024 * 1024;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct WebhookRoute {
  WebhookRoute(extensions::SecretText verify, extensions::SecretText secret,
               std::chrono::seconds window, SharedMessageStream messages)
      : verify_token(std::move(verify)),
        app_secret(std::move(secret)),
        replays(window),
        stream(std::move(messages)) {}
  extensions::SecretText verify_token;
  extensions::SecretText app_secret;
  ReplayGuard replays;
  SharedMessageStream stream;
  std::stop_token stop;
};

// The newest entry time of a delivery (Unix milliseconds), if any entry has one.
std::optional<base::TimePoint> newest_entry_time(const json& entries) {
  std::optional<base::TimePoint> newest;
  for (const auto& entry : entries) {
    const json* time = json_member(entry, "time");
    if (!time || !time->is_number_integer()) continue;
    auto at = base::from_unix_millis(time->get<std::int64_t>());
    if (at && (!newest || *at > *newest)) newest = at;
  }
  return newest;
}

InboundResponse receive_delivery(WebhookRoute& route, const InboundRequest& request) {
  const auto signature = request.header("X-Hub-Signature-256");
  const std::string expected =
      "sha256=" + hex_lower(hmac_sha256(route.app_secret.view(), request.body));
  if (!signature || !constant_time_equal(*signature, expected)) {
    logger().warn("Messenger: delivery refused: missing or invalid signature");
    return plain_answer(401, "Invalid signature");
  }
  auto body = json_request_body(request);
  if (!body) return body.error();
  const json* entries = json_member(*body, "entry");
  if (json_text(json_member(*body, "object")) != "page" || !entries || !entries->is_array()) {
    return plain_answer(200, "");
  }
  auto sent_at = newest_entry_time(*entries);
  if (!sent_at || !route.replays.fresh(*sent_at)) {
    logger().warn("Messenger: delivery refused: entry time outside the accepted window");
    return plain_answer(401, "Request timestamp outside the accepted window");
  }
  if (!route.replays.first_sight(*signature)) {
    logger().warn("Messenger: replayed delivery dropped");
    return plain_answer(200, "");
  }
  for (auto& message : messenger_delivery_messages(*body)) {
    // Fails only when the stream is gone or the adapter stops: the message is no longer wanted.
    (void)route.stream->send(std::move(message), base::kWaitForever, route.stop);
  }
  return plain_answer(200, "");
}

InboundResponse handle_webhook(WebhookRoute& route, const InboundRequest& request) {
  if (request.method == "GET") {
    auto query = query_values(request.target);
    if (!query) return plain_answer(400, "Failed to deserialize query string");
    return verify_messenger_webhook(*query, route.verify_token.view());
  }
  return receive_delivery(route, request);
}

}  // namespace

InboundResponse verify_messenger_webhook(
    const std::map<std::string, std::string, std::less<>>& query, std::string_view verify_token) {
  auto value = [&](std::string_view key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  // An empty verify token would admit a handshake that names none.
  if (value("hub.mode") == "subscribe" && !verify_token.empty() &&
      constant_time_equal(value("hub.verify_token"), verify_token)) {
    logger().info("Messenger webhook verified");
    return plain_answer(200, value("hub.challenge"));
  }
  logger().warn("Messenger webhook verification failed");
  return plain_answer(403, "");
}

std::optional<ChannelMessage> parse_messaging_event(const json& event) {
  const json* message = json_member(event, "message");
  if (!message) return std::nullopt;
  if (json_is_true(json_member(message, "is_echo"))) return std::nullopt;
  auto text = json_text(json_member(message, "text"));
  if (!text || text->empty()) return std::nullopt;
  ChannelMessage out;
  out.channel = ChannelType::custom_named("messenger");
  out.platform_message_id = json_text(json_member(message, "mid")).value_or("");
  out.sender.platform_id = json_text(json_member(json_member(event, "sender"), "id")).value_or("");
  if (text->starts_with('/')) {
    out.content.value = parse_slash_command(*text);
  } else {
    out.content = ChannelContent::text(std::move(*text));
  }
  out.timestamp = std::chrono::system_clock::now();
  out.metadata.emplace("sender_id", out.sender.platform_id);
  out.metadata.emplace("recipient_id",
                       json_text(json_member(json_member(event, "recipient"), "id")).value_or(""));
  auto stamp = json_unsigned(json_member(event, "timestamp")).value_or(0);
  out.metadata.emplace("timestamp", metadata_value(json(stamp)));
  if (auto payload = json_text(json_member(json_member(message, "quick_reply"), "payload"))) {
    out.metadata.emplace("quick_reply_payload", *payload);
  }
  const json* nlp = json_member(message, "nlp");
  if (const json* entities = json_member(nlp, "entities")) {
    out.metadata.emplace("nlp_entities", metadata_value(*entities));
  }
  return out;
}

std::vector<ChannelMessage> messenger_delivery_messages(const json& body) {
  std::vector<ChannelMessage> out;
  if (json_text(json_member(body, "object")) != "page") return out;
  const json* entries = json_member(body, "entry");
  if (!entries || !entries->is_array()) return out;
  for (const auto& entry : *entries) {
    const json* events = json_member(entry, "messaging");
    if (!events || !events->is_array()) continue;
    for (const auto& event : *events) {
      if (auto message = parse_messaging_event(event)) out.push_back(std::move(*message));
    }
  }
  return out;
}

MessengerAdapter::MessengerAdapter(extensions::SecretText page_token,
                                   extensions::SecretText verify_token,
                                   extensions::SecretText app_secret, std::uint16_t webhook_port,
                                   MessengerSettings settings)
    : page_token_(std::move(page_token)),
      verify_token_(std::move(verify_token)),
      app_secret_(std::move(app_secret)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {}

ChannelResult<base::HttpResponse> MessengerAdapter::graph(std::string method, std::string_view path,
                                                          std::string body) {
  // The token travels in the query: percent-encoded, and never in an error text.
  std::string url = settings_.graph_api_base + std::string(path) +
                    "?access_token=" + encode_path_segment(page_token_.view());
  auto answer =
      http_json(std::move(method), std::move(url), std::move(body), settings_.request_timeout);
  if (!answer) return std::unexpected(http_channel_error(answer.error(), page_token_.view()));
  return std::move(*answer);
}

ChannelResult<std::string> MessengerAdapter::validate_page_token() {
  auto answer = graph("GET", "/me", "");
  if (!answer) return std::unexpected(answer.error());
  if (!http_success(answer->status)) {
    return std::unexpected(ChannelError::peer("Messenger authentication failed " +
                                              status_with_reason(answer->status) + ": " +
                                              mask_secret(answer->body, page_token_.view())));
  }
  json me = base::parse_json_or_discarded(answer->body);
  if (me.is_discarded())
    return std::unexpected(ChannelError::malformed("Messenger: /me answer is not JSON"));
  return json_text(json_member(me, "name")).value_or("Messenger Bot");
}

ChannelResult<SharedMessageStream> MessengerAdapter::start() {
  // Deliveries are taken only as the platform signs them; without the secret none could be
  // checked.
  if (app_secret_.view().empty()) {
    return std::unexpected(ChannelError::config(
        "Messenger app secret missing: webhook deliveries cannot be verified"));
  }
  auto page = validate_page_token();
  if (!page) return std::unexpected(page.error());
  logger().info("Messenger adapter authenticated as " + *page);
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  WebhookTaskSpec spec{"velmiros_channels::messenger",
                       "Messenger",
                       settings_.listen_host,
                       webhook_port_,
                       "/webhook",
                       {"GET", "POST"},
                       {}};
  spec.limits.max_body_bytes = kMaxDeliveryBytes;
  auto route =
      std::make_shared<WebhookRoute>(verify_token_, app_secret_, settings_.replay_window, stream);
  tasks_.spawn([this, spec, route, stream](std::stop_token stop) {
    route->stop = stop;
    run_webhook_task(
        spec, [route](InboundRequest& request) { return handle_webhook(*route, request); }, stream,
        stop, tasks_.port_slot());
  });
  return stream;
}

AdapterResult MessengerAdapter::stop() {
  tasks_.stop();
  return {};
}

AdapterResult MessengerAdapter::send_text_message(const std::string& recipient,
                                                  std::string_view text) {
  for (std::string_view piece : split_message(text, kPieceBytes)) {
    json body = {{"recipient", {{"id", recipient}}},
                 {"message", {{"text", std::string(piece)}}},
                 {"messaging_type", "RESPONSE"}};
    auto answer = graph("POST", "/me/messages", dump(body));
    if (!answer) return std::unexpected(answer.error());
    if (!http_success(answer->status)) {
      return std::unexpected(ChannelError::peer("Messenger Send API error " +
                                                status_with_reason(answer->status) + ": " +
                                                mask_secret(answer->body, page_token_.view())));
    }
  }
  return {};
}

AdapterResult MessengerAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* text = std::get_if<ChannelContent::Text>(&content.value)) {
    return send_text_message(user.platform_id, text->text);
  }
  if (const auto* image = std::get_if<ChannelContent::Image>(&content.value)) {
    json body = {
        {"recipient", {{"id", user.platform_id}}},
        {"message",
         {{"attachment",
           {{"type", "image"}, {"payload", {{"url", image->url}, {"is_reusable", true}}}}}}},
        {"messaging_type", "RESPONSE"}};
    auto answer = graph("POST", "/me/messages", dump(body));
    if (!answer) return std::unexpected(answer.error());
    if (!http_success(answer->status)) {
      logger().warn("Messenger image send error " + status_with_reason(answer->status) + ": " +
                    mask_secret(answer->body, page_token_.view()));
    }
    if (image->caption && !image->caption->empty()) {
      return send_text_message(user.platform_id, *image->caption);
    }
    return {};
  }
  return send_text_message(user.platform_id, "(Unsupported content type)");
}

AdapterResult MessengerAdapter::send_typing(const ChannelUser& user) {
  json body = {{"recipient", {{"id", user.platform_id}}}, {"sender_action", "typing_on"}};
  // The indicator is a courtesy: whatever the platform answers, the reply goes on.
  (void)graph("POST", "/me/messages", dump(body));
  return {};
}

}  // namespace velmiros::channels
