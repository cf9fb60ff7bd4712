// A WebSocket server on 127.0.0.1 and an ephemeral port that plays a chat platform's socket:
// each upgraded connection runs the test's handler on a thread of its own. With TLS it serves a
// self-signed certificate made when the server starts (for 127.0.0.1 and localhost), which a
// client trusts through `certificate_pem()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::test_support {

class FakeWebSocketServer {
 public:
  // One upgraded connection, used by its handler's thread only.
  class Connection {
   public:
    ~Connection();
    // The request target and a header of the upgrade request (empty when missing).
    const std::string& target() const;
    std::string header(std::string_view name) const;
    // The next text message; nothing when the client closed, the connection ended or the
    // time-out passed (`closed_code()` then tells a close frame's code, 0 for none).
    std::optional<std::string> read_text(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next binary message, skipping text ones; nothing as for `read_text`.
    std::optional<std::string> read_binary(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::uint16_t closed_code() const;
    bool send_text(std::string_view text);
    bool send_binary(std::string_view bytes);
    // A pong control frame that answers no ping, as a platform may send one on its own.
    bool send_pong(std::string_view payload = {});
    // A close frame with this code and reason, then the end of the connection.
    void close(std::uint16_t code, std::string_view reason = {});
    // The connection cut without a close frame.
    void drop();

    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);

   private:
    std::optional<std::string> read_message(std::chrono::milliseconds timeout, bool want_text);
    bool send_message(std::string_view bytes, bool as_text);
    std::unique_ptr<Impl> impl_;
  };

  using Handler = std::function<void(Connection&)>;

  explicit FakeWebSocketServer(Handler handler, bool tls = false);
  ~FakeWebSocketServer();

  // "ws://127.0.0.1:<port><path>", or "wss://..." with TLS.
  std::string url(std::string_view path = "/") const;
  int port() const;
  // The server's certificate (TLS only).
  const std::string& certificate_pem() const;
  // The targets of the upgraded connections so far, in order.
  std::vector<std::string> targets() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmiros::test_support
