// The Flock adapter: the identity check, the event route and chat.sendMessage.
#include "velmiros/channels/flock/flock_adapter.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/jwt.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::flock");
  return log;
}

constexpr std::size_t kPieceBytes = 4096;
constexpr std::size_t kMaxEventBytes = 1024 * 1024;

struct EventRoute {
  EventRoute(std::string bot, extensions::SecretText secret, SharedMessageStream messages)
      : bot_user_id(std::move(bot)), app_secret(std::move(secret)), stream(std::move(messages)) {}
  std::string bot_user_id;
  extensions::SecretText app_secret;
  ReplayGuard replays{std::chrono::seconds(300)};
  SharedMessageStream stream;
  std::stop_token stop;
};

InboundResponse handle_event(EventRoute& route, const InboundRequest& request) {
  const auto token = request.header("X-Flock-Event-Token");
  JwtClaimRules rules;
  rules.require_expiry = false;
  auto claims = token ? verify_jwt_hs256(*token, route.app_secret.view(), rules)
                      : std::expected<json, ChannelError>(
                            std::unexpected(ChannelError::malformed("no event token")));
  if (!claims) {
    logger().warn("Flock: event refused: " + claims.error().message);
    return plain_answer(401, "Invalid event token");
  }
  auto body = json_request_body(request);
  if (!body) return body.error();
  auto message = read_flock_event(*body, route.bot_user_id);
  if (!message) return plain_answer(200, "");
  if (!route.replays.first_sight(message->platform_message_id)) {
    logger().warn("Flock: repeated event dropped");
    return plain_answer(200, "");
  }
  // Fails only when the stream is gone or the adapter stops: the message is no longer wanted.
  (void)route.stream->send(std::move(*message), base::kWaitForever, route.stop);
  return plain_answer(200, "");
}

}  // namespace

std::optional<ChannelMessage> read_flock_event(const json& body, std::string_view bot_user_id) {
  const auto name = json_text(json_member(body, "name"));
  if (name != "client.messageAction" && name != "chat.receiveMessage") return std::nullopt;
  const json* message = json_member(body, "message");
  auto text = json_text(json_member(message, "text"));
  if (!text || text->empty()) return std::nullopt;
  const std::string from = json_text(json_member(message, "from")).value_or("");
  const std::string to = json_text(json_member(message, "to")).value_or("");
  if (from == bot_user_id) return std::nullopt;
  ChannelMessage out;
  out.channel = ChannelType::custom_named("flock");
  out.platform_message_id = json_text(json_member(message, "uid"))
                                .value_or(json_text(json_member(message, "id")).value_or(""));
  out.is_group = to.size() >= 2 && to.starts_with("g:");
  // A reply goes back where the message was written: the group, or for a direct message the
  // person who wrote it (its `to` is the bot itself).
  out.sender.platform_id = out.is_group ? to : from;
  out.sender.display_name = json_text(json_member(message, "fromName")).value_or(from);
  if (text->starts_with('/')) {
    out.content.value = parse_slash_command(*text);
  } else {
    out.content = ChannelContent::text(std::move(*text));
  }
  out.timestamp = std::chrono::system_clock::now();
  out.metadata.emplace("from", from);
  out.metadata.emplace("to", to);
  return out;
}

FlockAdapter::FlockAdapter(extensions::SecretText bot_token, extensions::SecretText app_secret,
                           std::uint16_t webhook_port, FlockSettings settings)
    : bot_token_(std::move(bot_token)),
      app_secret_(std::move(app_secret)),
      webhook_port_(webhook_port),
      settings_(std::move(settings)) {}

ChannelResult<SharedMessageStream> FlockAdapter::start() {
  // Every event carries a token signed with the app secret; without it none could be checked.
  if (app_secret_.view().empty()) {
    return std::unexpected(
        ChannelError::config("Flock app secret missing: events cannot be verified"));
  }
  auto answer = http_json(
      "GET", settings_.api_base + "/users.getInfo?token=" + encode_path_segment(bot_token_.view()),
      "", settings_.request_timeout);
  if (!answer) return std::unexpected(http_channel_error(answer.error(), bot_token_.view()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ChannelError::peer("Flock authentication failed"));
  }
  json me = base::parse_json_or_discarded(answer->body);
  if (me.is_discarded())
    return std::unexpected(ChannelError::malformed("Flock: users.getInfo answer is not JSON"));
  const std::string user_id = json_text(json_member(me, "userId"))
                                  .value_or(json_text(json_member(me, "id")).value_or("unknown"));
  logger().info("Flock adapter authenticated (user_id: " + user_id + ")");
  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  WebhookTaskSpec spec{"velmiros_channels::flock",
                       "Flock",
                       settings_.listen_host,
                       webhook_port_,
                       "/flock/events",
                       {"POST"},
                       {}};
  spec.limits.max_body_bytes = kMaxEventBytes;
  auto route = std::make_shared<EventRoute>(user_id, app_secret_, stream);
  tasks_.spawn([this, spec, route, stream](std::stop_token stop) {
    route->stop = stop;
    run_webhook_task(
        spec, [route](InboundRequest& request) { return handle_event(*route, request); }, stream,
        stop, tasks_.port_slot());
  });
  return stream;
}

AdapterResult FlockAdapter::stop() {
  tasks_.stop();
  return {};
}

AdapterResult FlockAdapter::api_send_message(const std::string& to, std::string_view text) {
  const std::string url = settings_.api_base + "/chat.sendMessage";
  for (std::string_view piece : split_message(text, kPieceBytes)) {
    json body = {{"token", bot_token_.view()}, {"to", to}, {"text", std::string(piece)}};
    auto answer = http_json("POST", url, body.dump(-1, ' ', false, json::error_handler_t::replace),
                            settings_.request_timeout);
    if (!answer) return std::unexpected(http_channel_error(answer.error(), bot_token_.view()));
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(ChannelError::peer("Flock API error " +
                                                status_with_reason(answer->status) + ": " +
                                                mask_secret(answer->body, bot_token_.view())));
    }
    json reply = base::parse_json_or_discarded(answer->body);
    if (const json* error = json_member(reply, "error")) {
      return std::unexpected(
          ChannelError::peer("Flock API error: " + mask_secret(error->dump(), bot_token_.view())));
    }
  }
  return {};
}

AdapterResult FlockAdapter::send(const ChannelUser& user, ChannelContent content) {
  if (const auto* text = std::get_if<ChannelContent::Text>(&content.value)) {
    return api_send_message(user.platform_id, text->text);
  }
  return api_send_message(user.platform_id, "(Unsupported content type)");
}

}  // namespace velmiros::channels
