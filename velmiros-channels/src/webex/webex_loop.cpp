// The Webex event loop: one WebSocket at a time, each post activity's message fetched by id and
// queued for the bridge; the socket reopened with a growing wait.
#include "webex/webex_loop.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::webex");
  return log;
}

// How long one socket read waits before the loop looks again (a stop ends the wait at once).
constexpr std::chrono::milliseconds kReadSlice{std::chrono::seconds(30)};

enum class ReadEnd { Closed, Shutdown, StreamGone };

// Whether a text can stand as a header value: no control character but the tab, no DEL.
bool fits_header(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

class WebexLoop {
 public:
  explicit WebexLoop(WebexLoopTask& task) : task_(task) {}

  void run() {
    ReconnectBackoff backoff(task_.settings.backoff_unit);
    while (true) {
      if (task_.shutdown.stop_requested()) break;
      // A token that cannot stand in a header cannot open any connection.
      if (!fits_header(task_.token.view())) {
        logger().warn("Webex: failed to build WS request: the token holds a control character");
        return;
      }
      base::WebSocketOptions options;
      options.headers = {{"Authorization", "Bearer " + task_.token.view()}};
      options.connect_timeout = task_.settings.request_timeout;
      options.extra_trusted_pem = task_.settings.extra_trusted_pem;
      auto socket =
          base::WebSocketClient::connect(task_.settings.events_url, options, task_.shutdown);
      if (!socket) {
        if (task_.shutdown.stop_requested()) break;
        logger().warn("Webex: WebSocket connection failed: " +
                      mask_secret(socket.error(), task_.token.view()) + ", retrying in " +
                      backoff.text());
        backoff.wait(task_.shutdown);
        continue;
      }
      logger().info("Webex Mercury WebSocket connected");
      backoff.reset();
      ReadEnd end = read_loop(**socket);
      if (end == ReadEnd::StreamGone) return;
      if (end == ReadEnd::Shutdown) {
        logger().info("Webex adapter shutting down");
        return;
      }
      if (task_.shutdown.stop_requested()) break;
      logger().warn("Webex: reconnecting in " + backoff.text());
      backoff.wait(task_.shutdown);
    }
    logger().info("Webex WebSocket loop stopped");
  }

 private:
  ReadEnd read_loop(base::WebSocketClient& socket) {
    using Kind = base::WebSocketEvent::Kind;
    while (true) {
      auto event = socket.read(kReadSlice, task_.shutdown);
      switch (event.kind) {
        case Kind::stopped:
          return ReadEnd::Shutdown;
        case Kind::timed_out:
        case Kind::binary:
          continue;
        case Kind::ended:
          logger().info("Webex WS stream ended");
          return ReadEnd::Closed;
        case Kind::error:
          logger().warn("Webex WS read error: " + event.data);
          return ReadEnd::Closed;
        case Kind::closed:
          return ReadEnd::Closed;
        case Kind::text:
          if (auto end = handle_frame(event.data)) return *end;
          continue;
      }
    }
  }

  std::optional<ReadEnd> handle_frame(std::string_view frame) {
    auto post = webex_post_of(frame, task_.bot_id, task_.allowed_rooms);
    if (!post) return std::nullopt;
    auto response = http_json(
        "GET", task_.settings.api_base + "/messages/" + encode_path_segment(post->message_id), "",
        task_.settings.request_timeout, {{"Authorization", "Bearer " + task_.token.view()}},
        task_.shutdown);
    if (!response && task_.shutdown.stop_requested()) return ReadEnd::Shutdown;
    if (!response) {
      logger().warn("Webex: message fetch error: " +
                    http_error_text(response.error(), task_.token.view()));
      return std::nullopt;
    }
    if (response->status < 200 || response->status > 299) {
      logger().warn("Webex: failed to fetch message " + post->message_id);
      return std::nullopt;
    }
    auto message = webex_to_channel_message(base::parse_json_or_discarded(response->body), *post,
                                            task_.bot_id);
    if (!message) return std::nullopt;
    auto queued = task_.messages->send(std::move(*message), base::kWaitForever, task_.shutdown);
    if (queued) return std::nullopt;
    if (queued.error() == base::WaitError::stopped) return ReadEnd::Shutdown;
    return ReadEnd::StreamGone;
  }

  WebexLoopTask& task_;
};

}  // namespace

void run_webex_loop(WebexLoopTask task) {
  WebexLoop(task).run();
  task.messages->close();
  task.token.wipe();
}

}  // namespace velmiros::channels
