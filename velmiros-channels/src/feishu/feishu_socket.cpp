// The Feishu long connection: the endpoint request, one WebSocket at a time with pings and
// acknowledgements, and the reconnecting loop around it.
#include <nlohmann/json.hpp>

#include "feishu_receive.hpp"
#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/feishu/feishu_event.hpp"
#include "velmiros/channels/feishu/feishu_frame.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/platform_json.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::feishu");
  return log;
}

constexpr std::uint64_t kDefaultPingSeconds = 30;
// A ping period past a day is held at a day, so that no deadline leaves the clock's range.
constexpr std::uint64_t kLongestPingSeconds = 86400;
constexpr std::uint16_t kAckOk = 200;
constexpr std::uint16_t kAckFailed = 500;

struct Endpoint {
  std::string url;
  std::uint64_t ping_interval = kDefaultPingSeconds;
};

// The address as it may be logged: its query carries the connection's credentials.
std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

std::chrono::seconds ping_period(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongestPingSeconds)));
}

}  // namespace

std::expected<std::pair<std::string, std::uint64_t>, ChannelError> parse_ws_endpoint(
    const json& reply) {
  const json* code = json_member(reply, "code");
  if (!code || !code->is_number_integer() || code->get<std::int64_t>() != 0) {
    return std::unexpected(
        ChannelError::malformed("Feishu WebSocket endpoint error: " +
                                json_text(json_member(reply, "msg")).value_or("unknown error")));
  }
  const json* data = json_member(reply, "data");
  const json* url = json_member(data, "url");
  if (!url) url = json_member(data, "URL");
  auto text = json_text(url);
  if (!text) {
    return std::unexpected(
        ChannelError::malformed(std::string("Missing WebSocket URL in response")));
  }
  const json* config = json_member(data, "client_config");
  if (!config) config = json_member(data, "ClientConfig");
  const json* interval = json_member(config, "ping_interval");
  if (!interval) interval = json_member(config, "PingInterval");
  auto seconds = json_unsigned(interval).value_or(0);
  return std::pair{*text, seconds == 0 ? kDefaultPingSeconds : seconds};
}

namespace {

ChannelResult<Endpoint> request_ws_endpoint(const FeishuReceiveContext& context,
                                            std::stop_token stop) {
  const json body = {{"AppID", context.app_id}, {"AppSecret", context.app_secret.view()}};
  auto response = http_json("POST", context.api_base + "/callback/ws/endpoint",
                            body.dump(-1, ' ', false, json::error_handler_t::replace),
                            context.settings.request_timeout, {}, std::move(stop));
  if (!response) {
    return std::unexpected(http_channel_error(response.error(), context.app_secret.view()));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        ChannelError::peer(context.label + " WebSocket endpoint request failed " +
                           status_with_reason(response->status) + ": " +
                           mask_secret(response->body, context.app_secret.view())));
  }
  json reply;
  try {
    reply = base::parse_json_or_throw(response->body);
  } catch (const json::exception& error) {
    return std::unexpected(ChannelError::peer(error.what()));
  }
  auto parsed = parse_ws_endpoint(reply);
  if (!parsed) return std::unexpected(parsed.error());
  return Endpoint{parsed->first, parsed->second};
}

class Connection {
 public:
  Connection(const FeishuReceiveContext& context, MessageStream& stream, std::stop_token stop)
      : context_(context), stream_(stream), stop_(std::move(stop)) {}

  ChannelResult<void> run();

 private:
  ChannelResult<void> send_frame(const FeishuWsFrame& frame) {
    auto sent = socket_->send_binary(encode_feishu_frame(frame));
    if (!sent) return std::unexpected(ChannelError::connect(sent.error().text()));
    return {};
  }
  ChannelResult<void> on_binary(std::string_view bytes);
  ChannelResult<void> on_data_frame(const FeishuWsFrame& frame);

  const FeishuReceiveContext& context_;
  MessageStream& stream_;
  std::stop_token stop_;
  std::unique_ptr<base::WebSocketClient> socket_;
  std::chrono::seconds ping_every_{kDefaultPingSeconds};
  Clock::time_point next_ping_;
  FeishuFragmentCache fragments_;
};

ChannelResult<void> Connection::run() {
  const std::string& label = context_.label;
  auto endpoint = request_ws_endpoint(context_, stop_);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::int32_t service_id = parse_service_id(endpoint->url);
  logger().info("Connecting to " + label + " WebSocket endpoint: " + without_query(endpoint->url));
  base::WebSocketOptions options;
  options.connect_timeout = context_.settings.connect_timeout;
  options.on_pong = [label] { logger().debug(label + " WebSocket pong"); };
  auto socket = base::WebSocketClient::connect(endpoint->url, options, stop_);
  if (!socket) return std::unexpected(ChannelError::connect(socket.error().text()));
  socket_ = std::move(*socket);
  logger().info(label + " WebSocket connected successfully");
  ping_every_ = ping_period(endpoint->ping_interval);
  // The first ping goes out one full period after the connection is up.
  next_ping_ = Clock::now() + ping_every_;
  using Kind = base::WebSocketEvent::Kind;
  while (true) {
    const auto wait =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next_ping_ - Clock::now()),
                 std::chrono::milliseconds(0));
    auto event = socket_->read(wait, stop_);
    switch (event.kind) {
      case Kind::stopped:
        logger().info(label + " WebSocket shutting down");
        socket_->close();
        return {};
      case Kind::timed_out:
        if (Clock::now() >= next_ping_) {
          if (auto sent = send_frame(build_ping_frame(service_id)); !sent) return sent;
          next_ping_ = Clock::now() + ping_every_;
        }
        continue;
      case Kind::ended:
        return {};
      case Kind::closed:
        logger().info(label + " WebSocket closed by server: " +
                      (event.close_code == 0
                           ? std::string("None")
                           : "CloseFrame { code: " + std::to_string(event.close_code) +
                                 ", reason: \"" + event.data + "\" }"));
        return {};
      case Kind::error:
        return std::unexpected(
            ChannelError::peer(label + " WebSocket stream error: " + event.data));
      case Kind::text:
        logger().debug(label + " WS unexpected text message: " + event.data);
        continue;
      case Kind::binary:
        if (auto handled = on_binary(event.data); !handled) return handled;
        continue;
    }
  }
}

ChannelResult<void> Connection::on_binary(std::string_view bytes) {
  const std::string& label = context_.label;
  auto frame = decode_feishu_frame(bytes);
  if (!frame) {
    logger().warn(label + " WS decode frame failed: " + frame.error().message);
    return {};
  }
  if (frame->method == kFeishuControlFrame) {
    if (auto interval = parse_pong_interval(*frame); interval && *interval != 0) {
      logger().debug(label + " WS update ping interval to " + std::to_string(*interval) + "s");
      ping_every_ = ping_period(*interval);
      next_ping_ = Clock::now() + ping_every_;
    }
    return {};
  }
  if (frame->method == kFeishuDataFrame) return on_data_frame(*frame);
  logger().debug(label + " WS unhandled frame method: " + std::to_string(frame->method));
  return {};
}

ChannelResult<void> Connection::on_data_frame(const FeishuWsFrame& frame) {
  if (frame_header_value(frame.headers, "type") != "event" || !frame.payload) return {};
  auto payload = fragments_.reassemble(frame.headers, *frame.payload);
  if (!payload) return {};
  std::uint16_t code = kAckOk;
  json event;
  try {
    event = base::parse_json_or_throw(*payload);
  } catch (const json::exception& error) {
    logger().warn(std::string("WS event payload parse failed: ") + error.what());
    code = kAckFailed;
  }
  auto& shared = *context_.shared;
  bool seen = false;
  if (code == kAckOk) {
    if (auto id = json_text(json_member(json_member(event, "header"), "event_id"))) {
      seen = shared.seen_event_ids.check_and_insert(*id);
    }
  }
  if (code == kAckOk && !seen) {
    auto message = parse_feishu_event(event, context_.callback.bot_names, context_.channel_name);
    if (message && !shared.seen_message_ids.check_and_insert(message->platform_message_id)) {
      // A closed stream (the bridge is gone) or a stop: the event goes unacknowledged.
      if (!stream_.send(std::move(*message), base::kWaitForever, stop_)) return {};
    }
  }
  return send_frame(build_ws_ack_frame(frame, code));
}

}  // namespace

void run_feishu_ws_loop(const FeishuReceiveContext& context, SharedMessageStream stream,
                        std::stop_token stop) {
  const std::string& label = context.label;
  logger().info("Starting " + label + " WebSocket mode");
  // The wait between connections only grows: a long-lived connection does not reset it.
  ReconnectBackoff backoff(context.settings.backoff_unit, 60);
  while (!stop.stop_requested()) {
    Connection connection(context, *stream, stop);
    if (auto ended = connection.run(); !ended) {
      logger().error(label + " WebSocket error: " +
                     mask_secret(ended.error().text(), context.app_secret.view()));
    } else {
      logger().info(label + " WebSocket connection closed");
    }
    if (stop.stop_requested()) break;
    logger().warn(label + " WebSocket reconnecting in " + backoff.text());
    if (!backoff.wait(stop)) break;
  }
  logger().info(label + " WebSocket loop stopped");
  stream->close();
}

}  // namespace velmiros::channels
