// An outbound WebSocket connection over TCP ("ws://") or TLS ("wss://", peer and host name
// verified against the system's trust roots). Every operation is bounded: connecting and
// sending by time-outs, reading by the caller's time-out, and each wait also ends at once on a
// stop request. Pings are answered by the client itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/wait.hpp"
#include "velmiros/base/http/http_client.hpp"

namespace velmiros::base {

struct WebSocketOptions {
  // Name resolution, TCP, TLS and the upgrade together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds send_timeout{std::chrono::seconds(15)};
  // A longer message ends the connection with an error.
  std::size_t max_message_bytes = std::size_t{16} << 20;
  // Extra request headers of the upgrade.
  std::vector<HttpHeader> headers;
  // A PEM certificate trusted besides the system's roots (a local test server's own).
  std::string extra_trusted_pem;
  // Called on the reading thread, during a read, for each pong control frame that arrives.
  std::function<void()> on_pong;
};

// What one read gave.
struct WebSocketEvent {
  enum class Kind {
    text,       // a text message (data)
    binary,     // a binary message (data)
    closed,     // the peer sent a close frame (close_code, data = its reason)
    ended,      // the connection ended without a close frame
    error,      // a read failed (data = the error's text)
    timed_out,  // nothing arrived in time; the connection stays usable
    stopped,    // the stop request came first; the connection stays usable
  };
  Kind kind = Kind::ended;
  std::string data;
  std::uint16_t close_code = 0;
};

// Why connecting or sending failed. InvalidInput: the URL or the trusted certificate cannot be
// used. Failed: a step (name resolution, connection, TLS, upgrade, a send) failed. TimedOut: a
// step or a send passed its time-out. Stopped: the stop request came first. Ended: the
// connection had already ended.
enum class WebSocketErrorKind { InvalidInput, Failed, TimedOut, Stopped, Ended };

struct WebSocketError {
  WebSocketErrorKind kind = WebSocketErrorKind::Failed;
  std::string message;

  static WebSocketError invalid_input(std::string message) {
    return {WebSocketErrorKind::InvalidInput, std::move(message)};
  }
  static WebSocketError failed(std::string message) {
    return {WebSocketErrorKind::Failed, std::move(message)};
  }
  static WebSocketError timed_out(std::string message) {
    return {WebSocketErrorKind::TimedOut, std::move(message)};
  }
  static WebSocketError stopped(std::string message) {
    return {WebSocketErrorKind::Stopped, std::move(message)};
  }
  static WebSocketError ended(std::string message) {
    return {WebSocketErrorKind::Ended, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const WebSocketError&) const = default;
};

// One connection, used by one thread at a time.
class WebSocketClient {
 public:
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Opens the connection; the error's text says what failed (the URL, the name, the connection,
  // the TLS handshake, the upgrade, the time-out or the stop request).
  static std::expected<std::unique_ptr<WebSocketClient>, WebSocketError> connect(
      std::string_view url, const WebSocketOptions& options = {}, std::stop_token stop = {});

  // The next message or what ended the connection. A read that timed out or was stopped stays
  // pending, so the message it waits for is what the next read returns.
  WebSocketEvent read(std::chrono::milliseconds timeout, std::stop_token stop = {});

  // One text message. A send that does not finish in the send time-out breaks the connection.
  std::expected<void, WebSocketError> send_text(std::string_view text);
  // One binary message, bounded like `send_text`.
  std::expected<void, WebSocketError> send_binary(std::string_view bytes);

  // Sends a close frame (waiting a short while for it to go out) and ends the connection.
  void close(std::uint16_t code = 1000);

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::expected<void, WebSocketError> send_message(std::string_view bytes, bool as_text);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmiros::base
