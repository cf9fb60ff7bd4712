// The Discord adapter: the gateway lookup, the gateway session loop, message intake and the REST
// requests of sending and typing.
#include "velmiros/channels/discord/discord_adapter.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/recent_ids.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {

using nlohmann::json;

struct DiscordAdapter::State {
  extensions::SecretText token;
  std::vector<std::string> allowed_guilds;
  std::vector<std::string> allowed_users;
  bool ignore_bots = true;
  std::uint64_t intents = 0;
  DiscordSettings settings;
  std::stop_source shutdown;
  // Shared by every gateway loop of the adapter, so a session learnt by one is resumed by the next.
  TextSlot bot_user_id;
  TextSlot session_id;
  TextSlot resume_gateway_url;

  std::vector<base::HttpHeader> authorization() const {
    return {{"Authorization", "Bot " + token.view()}};
  }
  std::string masked(std::string_view text) const { return mask_secret(text, token.view()); }
  std::string channel_url(std::string_view channel_id, std::string_view action) const {
    return settings.api_base + "/channels/" + encode_path_segment(channel_id) + "/" +
           std::string(action);
  }
};

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::discord");
  return log;
}

constexpr std::size_t kMessageLimit = 2000;

// One connection cycle's end: another connection, or the end of the loop.
enum class SessionEnd { reconnect, stopped, finished };

class GatewayLoop {
 public:
  GatewayLoop(std::shared_ptr<DiscordAdapter::State> state, SharedMessageStream stream,
              std::string gateway_url, std::stop_token stop)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        connect_url_(std::move(gateway_url)),
        stop_(std::move(stop)),
        backoff_(state_->settings.backoff_unit) {}

  void run() {
    while (true) {
      if (stop_.stop_requested()) {
        logger().info("Discord gateway loop stopped");
        break;
      }
      logger().info("Connecting to Discord gateway...");
      auto connection = base::WebSocketClient::connect(connect_url_, {}, stop_);
      if (!connection) {
        if (stop_.stop_requested()) continue;
        logger().warn(
            "Discord gateway connection failed: " + state_->masked(connection.error().text()) +
            ", retrying in " + backoff_.text());
        // A stop ends the wait early and is checked at the head of the loop.
        (void)backoff_.wait(stop_);
        continue;
      }
      backoff_.reset();
      logger().info("Discord gateway connected");
      SessionEnd end = session(**connection);
      if (end != SessionEnd::reconnect) break;
      if (stop_.stop_requested()) {
        connection->reset();
        logger().info("Discord gateway loop stopped");
        break;
      }
      if (auto resume = state_->resume_gateway_url.get()) {
        connect_url_ = *resume + "/?v=10&encoding=json";
      }
      logger().warn("Discord: reconnecting in " + backoff_.text());
      // A stop ends the wait early and is checked at the head of the loop.
      (void)backoff_.wait(stop_);
      connection->reset();
    }
    stream_->close();
  }

 private:
  json sequence_json() const { return last_sequence_ ? json(*last_sequence_) : json(); }

  // Sends a payload that carries the token, leaving no copy of it behind.
  ChannelResult<void> send_with_token(base::WebSocketClient& socket, json payload) {
    std::string text = payload.dump();
    extensions::wipe_text(payload["d"]["token"].get_ref<std::string&>());
    auto sent = socket.send_text(text);
    extensions::wipe_text(text);
    if (!sent) return std::unexpected(ChannelError::connect(sent.error().text()));
    return {};
  }

  ChannelResult<void> identify_or_resume(base::WebSocketClient& socket) {
    auto session = state_->session_id.get();
    if (session && last_sequence_) {
      logger().info("Discord: sending RESUME (session=" + *session + ")");
      return send_with_token(socket, {{"op", 6},
                                      {"d",
                                       {{"token", state_->token.view()},
                                        {"session_id", *session},
                                        {"seq", sequence_json()}}}});
    }
    logger().info("Discord: sending IDENTIFY");
    return send_with_token(
        socket,
        {{"op", 2},
         {"d",
          {{"token", state_->token.view()},
           {"intents", state_->intents},
           {"properties", {{"os", "linux"}, {"browser", "velmiros"}, {"device", "velmiros"}}}}}});
  }

  void heartbeat(base::WebSocketClient& socket) {
    // A failed heartbeat shows as a closed socket on the next receive.
    (void)socket.send_text(json{{"op", 1}, {"d", sequence_json()}}.dump());
  }

  SessionEnd shutdown(base::WebSocketClient& socket) {
    logger().info("Discord shutdown requested");
    socket.close();
    return SessionEnd::stopped;
  }

  using Clock = std::chrono::steady_clock;

  // The heartbeat the gateway asked for: none until its HELLO.
  struct Beat {
    std::optional<Clock::time_point> next;
    std::chrono::milliseconds interval{45000};
  };

  // The events of one connection, until it ends or the loop must stop.
  SessionEnd session(base::WebSocketClient& socket) {
    Beat beat;
    while (true) {
      auto wait = base::kWaitForever;
      if (beat.next) {
        wait = std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(*beat.next - Clock::now()));
      }
      base::WebSocketEvent event = socket.read(wait, stop_);
      if (event.kind != base::WebSocketEvent::Kind::text) {
        if (auto end = on_socket_event(socket, event, beat)) return *end;
        continue;
      }
      if (auto end = on_gateway_message(socket, event.data, beat)) return *end;
    }
  }

  // What an event other than a text means: the session's end, or none to read on (a due
  // heartbeat is sent).
  std::optional<SessionEnd> on_socket_event(base::WebSocketClient& socket,
                                            const base::WebSocketEvent& event, Beat& beat) {
    using Kind = base::WebSocketEvent::Kind;
    switch (event.kind) {
      case Kind::stopped:
        return shutdown(socket);
      case Kind::timed_out:
        if (beat.next && Clock::now() >= *beat.next) {
          heartbeat(socket);
          *beat.next += beat.interval;
        }
        return std::nullopt;
      case Kind::ended:
        logger().info("Discord WebSocket closed");
        return SessionEnd::reconnect;
      case Kind::error:
        logger().warn("Discord WebSocket error: " + event.data);
        return SessionEnd::reconnect;
      case Kind::closed:
        logger().info("Discord gateway closed by server");
        if (discord_close_is_fatal(event.close_code)) {
          logger().error("Discord gateway refused the session with close code " +
                         std::to_string(event.close_code) + " (" + event.data +
                         "): check the bot token and the gateway intents; not reconnecting");
          return SessionEnd::finished;
        }
        return SessionEnd::reconnect;
      case Kind::binary:
      case Kind::text:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // HELLO sets the heartbeat and answers with IDENTIFY or RESUME.
  std::optional<SessionEnd> on_hello(base::WebSocketClient& socket, const json& data, Beat& beat) {
    std::uint64_t millis = json_unsigned(json_member(data, "heartbeat_interval")).value_or(45000);
    logger().debug("Discord HELLO: heartbeat_interval=" + std::to_string(millis) + "ms");
    beat.interval =
        std::chrono::milliseconds(std::min<std::uint64_t>(millis, std::uint64_t{24} * 3600 * 1000));
    beat.next = Clock::now() + beat.interval;
    if (auto sent = identify_or_resume(socket); !sent) {
      logger().error("Discord: failed to send IDENTIFY/RESUME: " + sent.error().text());
      return SessionEnd::reconnect;
    }
    return std::nullopt;
  }

  // One gateway message by its opcode; the session's end when the message ends it.
  std::optional<SessionEnd> on_gateway_message(base::WebSocketClient& socket,
                                               const std::string& text, Beat& beat) {
    json payload;
    try {
      payload = base::parse_json_or_throw(text);
    } catch (const json::exception& error) {
      logger().warn(std::string("Discord: failed to parse gateway message: ") + error.what());
      return std::nullopt;
    }
    std::uint64_t op = json_unsigned(json_member(payload, "op")).value_or(999);
    if (auto sequence = json_unsigned(json_member(payload, "s"))) last_sequence_ = *sequence;
    static const json kNull;
    const json* data_ptr = json_member(payload, "d");
    const json& data = data_ptr ? *data_ptr : kNull;

    switch (op) {
      case 10:
        return on_hello(socket, data, beat);
      case 0: {
        std::string name = json_text(json_member(payload, "t")).value_or("");
        return dispatch(socket, name, data);
      }
      case 1:
        heartbeat(socket);
        return std::nullopt;
      case 11:
        logger().debug("Discord heartbeat ACK received");
        return std::nullopt;
      case 7:
        logger().info("Discord: server requested reconnect");
        return SessionEnd::reconnect;
      case 9:
        if (data.is_boolean() && data.get<bool>()) {
          logger().info("Discord: invalid session (resumable)");
        } else {
          logger().info("Discord: invalid session (not resumable), clearing session");
          state_->session_id.set(std::nullopt);
          last_sequence_.reset();
        }
        return SessionEnd::reconnect;
      default:
        logger().debug("Discord: unknown opcode " + std::to_string(op));
        return std::nullopt;
    }
  }

  // One dispatch event; an end of the session when delivering showed the loop must end.
  std::optional<SessionEnd> dispatch(base::WebSocketClient& socket, const std::string& name,
                                     const json& data) {
    if (name == "READY") {
      const json* user = json_member(data, "user");
      std::string bot_id = json_text(json_member(user, "id")).value_or("");
      std::string username = json_text(json_member(user, "username")).value_or("unknown");
      state_->bot_user_id.set(bot_id);
      state_->session_id.set(json_text(json_member(data, "session_id")).value_or(""));
      std::string resume = json_text(json_member(data, "resume_gateway_url")).value_or("");
      if (!resume.empty()) state_->resume_gateway_url.set(resume);
      logger().info("Discord bot ready: " + username + " (" + bot_id + ")");
      return std::nullopt;
    }
    if (name == "RESUMED") {
      logger().info("Discord session resumed successfully");
      return std::nullopt;
    }
    // An edited message is taken like a new one.
    if (name != "MESSAGE_UPDATE" && name != "MESSAGE_CREATE") {
      logger().debug("Discord event: " + name);
      return std::nullopt;
    }
    auto message = parse_discord_message(data, state_->bot_user_id, state_->allowed_users,
                                         state_->allowed_guilds, state_->ignore_bots);
    if (!message) return std::nullopt;
    // A message delivered again (a replay after resuming, or an update that only adds a link
    // preview) is answered once: a message counts as new when its words are.
    const std::string seen = message->platform_message_id + ":" +
                             std::to_string(std::hash<std::string>{}(
                                 json_text(json_member(data, "content")).value_or("")));
    if (message->platform_message_id != "0" && !delivered_.first_sight(seen)) {
      logger().debug("Discord: ignoring repeated message " + message->platform_message_id);
      return std::nullopt;
    }
    logger().debug("Discord " + name + " from " + message->sender.display_name + ": " +
                   content_debug_text(message->content));
    auto sent = stream_->send(std::move(*message), base::kWaitForever, stop_);
    if (sent) return std::nullopt;
    if (sent.error() == base::WaitError::stopped) return shutdown(socket);
    return SessionEnd::finished;
  }

  std::shared_ptr<DiscordAdapter::State> state_;
  SharedMessageStream stream_;
  std::string connect_url_;
  std::stop_token stop_;
  ReconnectBackoff backoff_;
  std::optional<std::uint64_t> last_sequence_;
  RecentIds delivered_;
};

// The wait a rate-limited answer asks for, bounded.
std::chrono::milliseconds retry_wait(const DiscordAdapter::State& state,
                                     const base::HttpResponse& response) {
  double seconds = 1;
  json body = base::parse_json_or_discarded(response.body);
  if (const json* after = json_member(body, "retry_after"); after && after->is_number()) {
    seconds = after->get<double>();
  } else if (auto header = response.header("Retry-After")) {
    seconds = std::strtod(header->c_str(), nullptr);
  }
  if (!(seconds >= 0)) seconds = 1;
  auto wait =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 3600.0) * 1000));
  return std::min(wait, state.settings.max_retry_wait);
}

AdapterResult post_message(const DiscordAdapter::State& state, std::string_view channel_id,
                           std::string_view text) {
  const std::string url = state.channel_url(channel_id, "messages");
  bool lost = false;
  for (std::string_view piece : split_message(text, kMessageLimit)) {
    const std::string body = json{{"content", piece}}.dump();
    for (int attempt = 0;; ++attempt) {
      auto response =
          http_json("POST", url, body, state.settings.request_timeout, state.authorization());
      if (!response)
        return std::unexpected(ChannelError::connect(state.masked(response.error().message)));
      if (response->status >= 200 && response->status <= 299) break;
      if (response->status == 429 && attempt < 2) {
        auto wait = retry_wait(state, *response);
        logger().warn("Discord rate limited, retrying in " + std::to_string(wait.count()) + "ms");
        std::this_thread::sleep_for(wait);
        continue;
      }
      logger().warn("Discord sendMessage failed: " + state.masked(response->body));
      lost = true;
      break;
    }
  }
  // A piece the platform finally refused makes the reply a failed one, never a sent one.
  if (lost) return std::unexpected(ChannelError::peer("Discord refused the message"));
  return {};
}

}  // namespace

bool discord_close_is_fatal(std::uint16_t code) {
  switch (code) {
    case 4004:  // authentication failed
    case 4010:  // invalid shard
    case 4011:  // sharding required
    case 4012:  // invalid API version
    case 4013:  // invalid intents
    case 4014:  // disallowed intents
      return true;
    default:
      return false;
  }
}

std::optional<ChannelMessage> parse_discord_message(const json& data, const TextSlot& bot_user_id,
                                                    const std::vector<std::string>& allowed_users,
                                                    const std::vector<std::string>& allowed_guilds,
                                                    bool ignore_bots) {
  const json* author = json_member(data, "author");
  if (!author) return std::nullopt;
  auto author_id = json_text(json_member(author, "id"));
  if (!author_id) return std::nullopt;
  if (auto own = bot_user_id.get(); own && *own == *author_id) return std::nullopt;
  if (ignore_bots && json_is_true(json_member(author, "bot"))) return std::nullopt;
  if (!allowed_users.empty() &&
      std::ranges::find(allowed_users, *author_id) == allowed_users.end()) {
    logger().debug("Discord: ignoring message from unlisted user " + *author_id);
    return std::nullopt;
  }
  auto guild = json_text(json_member(data, "guild_id"));
  if (!allowed_guilds.empty() && guild &&
      std::ranges::find(allowed_guilds, *guild) == allowed_guilds.end()) {
    return std::nullopt;
  }
  std::string text = json_text(json_member(data, "content")).value_or("");
  if (text.empty()) return std::nullopt;
  auto channel_id = json_text(json_member(data, "channel_id"));
  if (!channel_id) return std::nullopt;

  ChannelMessage message;
  message.channel = ChannelType::of(ChannelType::Kind::Discord);
  message.platform_message_id = json_text(json_member(data, "id")).value_or("0");
  std::string username = json_text(json_member(author, "username")).value_or("Unknown");
  std::string discriminator = json_text(json_member(author, "discriminator")).value_or("0000");
  message.sender.platform_id = *channel_id;
  message.sender.display_name = discriminator == "0" ? username : username + "#" + discriminator;
  message.timestamp = std::chrono::system_clock::now();
  if (auto stamp = json_text(json_member(data, "timestamp"))) {
    if (auto parsed = base::parse_rfc3339(*stamp)) message.timestamp = *parsed;
  }
  message.is_group = guild.has_value();
  bool mentioned = false;
  if (auto bot_id = bot_user_id.get()) {
    if (const json* mentions = json_member(data, "mentions"); mentions && mentions->is_array()) {
      for (const auto& entry : *mentions) {
        if (json_text(json_member(entry, "id")) == *bot_id) mentioned = true;
      }
    }
    if (text.find("<@" + *bot_id + ">") != std::string::npos ||
        text.find("<@!" + *bot_id + ">") != std::string::npos) {
      mentioned = true;
    }
  }
  if (mentioned) message.metadata.emplace(std::string(kMetaWasMentioned), true);
  if (text.starts_with('/')) {
    message.content.value = split_slash_command(text);
  } else {
    message.content = ChannelContent::text(std::move(text));
  }
  return message;
}

DiscordAdapter::DiscordAdapter(extensions::SecretText token,
                               std::vector<std::string> allowed_guilds,
                               std::vector<std::string> allowed_users, bool ignore_bots,
                               std::uint64_t intents, DiscordSettings settings)
    : state_(std::make_shared<State>()) {
  state_->token = std::move(token);
  state_->allowed_guilds = std::move(allowed_guilds);
  state_->allowed_users = std::move(allowed_users);
  state_->ignore_bots = ignore_bots;
  state_->intents = intents;
  while (settings.api_base.ends_with('/')) settings.api_base.pop_back();
  state_->settings = std::move(settings);
}

DiscordAdapter::~DiscordAdapter() {
  state_->shutdown.request_stop();
  if (gateway_.joinable()) gateway_.join();
}

ChannelResult<SharedMessageStream> DiscordAdapter::start() {
  State& state = *state_;
  auto response = http_json("GET", state.settings.api_base + "/gateway/bot", {},
                            state.settings.request_timeout, state.authorization());
  if (!response)
    return std::unexpected(ChannelError::connect(state.masked(response.error().message)));
  json body;
  try {
    body = base::parse_json_or_throw(response->body);
  } catch (const json::exception& error) {
    return std::unexpected(ChannelError::malformed(
        std::string("Discord gateway lookup answer is not JSON: ") + error.what()));
  }
  auto url = json_text(json_member(body, "url"));
  if (!url) return std::unexpected(ChannelError::malformed("Missing 'url' in gateway response"));
  std::string gateway = *url + "/?v=10&encoding=json";
  logger().info("Discord gateway URL obtained");

  auto stream = std::make_shared<MessageStream>(kMessageStreamCapacity);
  if (gateway_.joinable()) {
    gateway_link_.reset();
    gateway_.request_stop();
    gateway_.join();
  }
  gateway_ = std::jthread([state = state_, stream, gateway](std::stop_token stop) {
    GatewayLoop(state, stream, gateway, std::move(stop)).run();
  });
  // The adapter's stop (or its release) ends the loop.
  gateway_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      state.shutdown.get_token(),
      [source = gateway_.get_stop_source()]() mutable { source.request_stop(); });
  return stream;
}

AdapterResult DiscordAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<ChannelContent::Text>(&content.value);
  return post_message(*state_, user.platform_id,
                      text ? std::string_view(text->text) : "(Unsupported content type)");
}

AdapterResult DiscordAdapter::send_typing(const ChannelUser& user) {
  auto response = http_json("POST", state_->channel_url(user.platform_id, "typing"), {},
                            state_->settings.request_timeout, state_->authorization());
  if (!response)
    return std::unexpected(ChannelError::connect(state_->masked(response.error().message)));
  return {};
}

AdapterResult DiscordAdapter::stop() {
  state_->shutdown.request_stop();
  return {};
}

const TextSlot& DiscordAdapter::bot_user_id() const {
  return state_->bot_user_id;
}
const TextSlot& DiscordAdapter::session_id() const {
  return state_->session_id;
}
const TextSlot& DiscordAdapter::resume_gateway_url() const {
  return state_->resume_gateway_url;
}

}  // namespace velmiros::channels
