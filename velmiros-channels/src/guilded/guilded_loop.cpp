// The Guilded gateway loop: one WebSocket at a time, each chat message queued for the bridge;
// the socket reopened with a growing wait.
#include "guilded/guilded_loop.hpp"

#include <algorithm>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::guilded");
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

class GuildedLoop {
 public:
  explicit GuildedLoop(GuildedLoopTask& task) : task_(task) {}

  void run() {
    ReconnectBackoff backoff(task_.settings.backoff_unit);
    while (true) {
      if (task_.shutdown.stop_requested()) break;
      // A token that cannot stand in a header cannot open any connection.
      if (!fits_header(task_.token.view())) {
        logger().warn("Guilded: failed to build WS request: the token holds a control character");
        return;
      }
      base::WebSocketOptions options;
      options.headers = {{"Authorization", "Bearer " + task_.token.view()}};
      options.connect_timeout = task_.settings.request_timeout;
      auto socket =
          base::WebSocketClient::connect(task_.settings.gateway_url, options, task_.shutdown);
      if (!socket) {
        if (task_.shutdown.stop_requested()) break;
        logger().warn("Guilded: WebSocket connection failed: " +
                      mask_secret(socket.error(), task_.token.view()) + ", retrying in " +
                      backoff.text());
        backoff.wait(task_.shutdown);
        continue;
      }
      logger().info("Guilded WebSocket connected");
      backoff.reset();
      ReadEnd end = read_loop(**socket);
      if (end == ReadEnd::StreamGone) return;
      if (end == ReadEnd::Shutdown) {
        logger().info("Guilded adapter shutting down");
        return;
      }
      if (task_.shutdown.stop_requested()) break;
      logger().warn("Guilded: reconnecting in " + backoff.text());
      backoff.wait(task_.shutdown);
    }
    logger().info("Guilded WebSocket loop stopped");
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
          logger().info("Guilded WS stream ended");
          return ReadEnd::Closed;
        case Kind::error:
          logger().warn("Guilded WS read error: " + event.data);
          return ReadEnd::Closed;
        case Kind::closed:
          logger().info("Guilded WS received close frame");
          return ReadEnd::Closed;
        case Kind::text:
          if (auto end = handle_frame(event.data)) return *end;
          continue;
      }
    }
  }

  std::optional<ReadEnd> handle_frame(std::string_view text) {
    GuildedFrame frame = guilded_frame_of(text, task_.bot_id, task_.server_ids);
    if (frame.kind == GuildedFrame::Kind::Welcome) {
      logger().info("Guilded: received welcome event");
      return std::nullopt;
    }
    if (!frame.message) return std::nullopt;
    auto queued =
        task_.messages->send(std::move(*frame.message), base::kWaitForever, task_.shutdown);
    if (queued) return std::nullopt;
    if (queued.error() == base::WaitError::stopped) return ReadEnd::Shutdown;
    return ReadEnd::StreamGone;
  }

  GuildedLoopTask& task_;
};

}  // namespace

void run_guilded_loop(GuildedLoopTask task) {
  GuildedLoop(task).run();
  task.messages->close();
  task.token.wipe();
}

}  // namespace velmiros::channels
