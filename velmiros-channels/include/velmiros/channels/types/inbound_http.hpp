// A small HTTP/1.1 listener for adapters whose platform posts to us: one request per connection,
// a thread per connection up to a cap, bounded header and body sizes and a read time-out, so a
// slow or hostile caller can neither pile up threads nor hold one for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

struct InboundRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, its name compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

struct InboundResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

struct InboundLimits {
  std::size_t max_body_bytes = std::size_t{2} << 20;
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_connections = 64;
  std::chrono::milliseconds read_timeout{std::chrono::seconds(15)};
};

using InboundHandler = std::function<InboundResponse(InboundRequest&)>;

// A listening TCP socket and the port it got.
struct BoundListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Binds and listens on `host` and `port` (0 picks a free port).
ChannelResult<BoundListener> bind_tcp_listener(const std::string& host, std::uint16_t port);
// Ends a connection after its answer: what the peer still sends is read and dropped for a short
// while, so that a reset for unread bytes cannot throw the answer away before it is read.
void close_after_answer(int fd);
// Writes all of `bytes` to the socket, without SIGPIPE; false when the peer has gone.
bool send_all(int fd, std::string_view bytes);

class InboundHttpServer {
 public:
  // Binds and listens; nothing is accepted before `serve`. Port 0 picks a free one.
  static ChannelResult<std::unique_ptr<InboundHttpServer>> bind(const std::string& host,
                                                                std::uint16_t port,
                                                                InboundLimits limits = {});
  ~InboundHttpServer();
  InboundHttpServer(const InboundHttpServer&) = delete;
  InboundHttpServer& operator=(const InboundHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Serves until `stop` is requested, then closes the listener and waits for the connections
  // still being served (each bounded by the read time-out and the handler).
  void serve(const InboundHandler& handler, std::stop_token stop);

 private:
  InboundHttpServer(int fd, std::uint16_t port, InboundLimits limits)
      : fd_(fd), port_(port), limits_(limits) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
  InboundLimits limits_;
};

}  // namespace velmiros::channels
