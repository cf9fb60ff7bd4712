// One accepted WebSocket connection as the API's handlers see it, without server-framework
// types: a queue of what the client sent, a send that waits until the message is written, and a
// close. The server implements it on its connections; a handler that wants the upgrade sets
// `Response::upgrade`, and the server then runs that function on a thread of its own, or
// `Response::upgrade_events`, and the server then hands it each thing the client sends as an
// event on its network threads (no thread is held per connection).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// What arrived from the client. The server answers pings and the closing handshake itself;
// `ping` and `close` only tell the handler that they happened.
struct WsIncoming {
  enum class Kind { text, binary, ping, pong, close, error, end };
  Kind kind = Kind::end;
  std::string data;  // the message, the control payload, or the error's text
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next thing the client sent, waiting at most `timeout`; nothing when the wait ran out
  // or the stop was requested. After `close`, `error` or `end` every call returns `end`.
  virtual std::optional<WsIncoming> receive(std::chrono::milliseconds timeout,
                                            std::stop_token stop = {}) = 0;
  // Writes one text message; an error when the connection cannot take it (Closed, Timeout, or
  // Io for a failed write). Callers serialise their sends (one message in flight at a time).
  virtual ApiOpResult<void> send_text(std::string text) = 0;
  // Ends the connection: a normal closing handshake when it is still open, then the socket.
  virtual void close() = 0;
  // Serving by events (`Response::upgrade_events`): from now on each thing the client sends
  // goes to `on_event`, in order, on the server's network thread, where it must neither block
  // nor send; the last one is a close, an error or the end, and nothing follows it. Called
  // once, from the start function, instead of any receive. A connection that is not served by
  // events ignores it.
  virtual void listen(std::function<void(WsIncoming)> on_event) { (void)on_event; }
};

}  // namespace velmiros::api
