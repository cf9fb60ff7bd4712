// The event-socket loop shared by the platforms whose bots read one bearer-token WebSocket.
#include "velmiros/channels/types/bearer_socket_loop.hpp"

#include <algorithm>

#include "velmiros/base/http/websocket_client.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/reconnect_backoff.hpp"

namespace velmiros::channels {
namespace {

// How long one socket read waits before the loop looks again (a stop ends the wait at once).
constexpr std::chrono::milliseconds kReadSlice{std::chrono::seconds(30)};

// Whether a text can stand as a header value: no control character but the tab, no DEL.
bool fits_header(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Reads frames until the socket ends (Continue: open it again), a stop, or the stream's end.
FrameOutcome read_frames(const BearerSocketLoop& loop, base::WebSocketClient& socket,
                         const std::function<FrameOutcome(std::string_view)>& on_text) {
  using Kind = base::WebSocketEvent::Kind;
  const auto& log = *loop.log;
  while (true) {
    auto event = socket.read(kReadSlice, loop.shutdown);
    switch (event.kind) {
      case Kind::stopped:
        return FrameOutcome::Shutdown;
      case Kind::timed_out:
      case Kind::binary:
        continue;
      case Kind::ended:
        log.info(loop.platform + " WS stream ended");
        return FrameOutcome::Continue;
      case Kind::error:
        log.warn(loop.platform + " WS read error: " + event.data);
        return FrameOutcome::Continue;
      case Kind::closed:
        if (loop.close_text) log.info(*loop.close_text);
        return FrameOutcome::Continue;
      case Kind::text:
        if (auto outcome = on_text(event.data); outcome != FrameOutcome::Continue) return outcome;
        continue;
    }
  }
}

}  // namespace

void run_bearer_socket_loop(const BearerSocketLoop& loop,
                            const std::function<FrameOutcome(std::string_view)>& on_text) {
  const auto& log = *loop.log;
  ReconnectBackoff backoff(loop.backoff_unit);
  while (!loop.shutdown.stop_requested()) {
    // A token that cannot stand in a header cannot open any connection.
    if (!fits_header(loop.token)) {
      log.warn(loop.platform + ": failed to build WS request: the token holds a control character");
      return;
    }
    base::WebSocketOptions options;
    options.headers = {{"Authorization", "Bearer " + std::string(loop.token)}};
    options.connect_timeout = loop.connect_timeout;
    options.extra_trusted_pem = loop.extra_trusted_pem;
    auto socket = base::WebSocketClient::connect(loop.url, options, loop.shutdown);
    if (!socket) {
      if (loop.shutdown.stop_requested()) break;
      log.warn(loop.platform + ": WebSocket connection failed: " +
               mask_secret(socket.error().text(), loop.token) + ", retrying in " + backoff.text());
      backoff.wait(loop.shutdown);
      continue;
    }
    log.info(loop.connected_text);
    backoff.reset();
    const FrameOutcome end = read_frames(loop, **socket, on_text);
    if (end == FrameOutcome::StreamGone) return;
    if (end == FrameOutcome::Shutdown) {
      log.info(loop.platform + " adapter shutting down");
      return;
    }
    if (loop.shutdown.stop_requested()) break;
    log.warn(loop.platform + ": reconnecting in " + backoff.text());
    backoff.wait(loop.shutdown);
  }
  log.info(loop.platform + " WebSocket loop stopped");
}

}  // namespace velmiros::channels
