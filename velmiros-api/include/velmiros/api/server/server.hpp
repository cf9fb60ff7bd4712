// The HTTP server of the API on Boost.Beast: a few I/O threads read and write connections, a
// worker pool runs the application (layers and handlers) off those threads. Every connection
// is bounded: header and body size limits, and time-outs for clients that send or read slowly.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/server/listen_address.hpp"
#include "velmiros/api/server/request_handler.hpp"

namespace velmiros::api {

// The default cap on open connections: a thousand chats and their page loads with room.
inline constexpr std::size_t kDefaultMaxConnections = 4096;

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;  // the limit on request bodies read whole
  // The limit for chat uploads (POST /api/agents/{id}/upload): the largest file and its framing.
  std::size_t upload_body_limit = (128 + 1) * 1024 * 1024;
  std::chrono::milliseconds read_timeout{30'000};  // the whole request, headers and body
  // The first request head of a connection must be in within this time (and within the read
  // time-out): a client that connects and sends nothing, or half a head, soon gives its place
  // back.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};  // between requests on a kept-alive connection
  unsigned io_threads = 2;
  unsigned worker_threads = 8;
  // Open connections (WebSocket chats among them); more are answered 503 and closed. The
  // server lowers it to stay well below the process's descriptor limit.
  std::size_t max_connections = kDefaultMaxConnections;
  // The share of them that the connections from one client address may hold.
  std::size_t max_connections_per_address = 64;
  // Places beyond the cap and the shares for requests that present credentials: a local
  // program that holds its address's share with streams or slow bodies (which cannot be closed
  // to make room) does not keep the owner out. Any other request in such a place is refused.
  std::size_t credentialed_reserve = 16;
  // Request body bytes being read or held, over all connections; a body that does not fit
  // is answered 503 unread.
  std::size_t max_inflight_body_bytes = 32 * 1024 * 1024;
  // How long a stop waits for the replies still being completed or written.
  std::chrono::milliseconds drain_timeout{5'000};
};

// The texts of the server's own refusals.
inline constexpr std::string_view kTooManyConnections =
    "Too many open connections; try again shortly.";
// A body over the limit, whether its declared length or the bytes read give it away; the same
// words a JSON body reader uses when its body cannot be collected.
inline constexpr std::string_view kBodyTooLarge =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kTooManyBytesInFlight =
    "Too many request bytes in flight; try again shortly.";

class ApiServer {
 public:
  // Binds the listener (port 0 picks a free port); nothing is accepted before `start`.
  static ApiOpResult<std::unique_ptr<ApiServer>> bind(const PeerAddress& address,
                                                      ServerLimits limits = {});
  ~ApiServer();

  // The bound address with its real port.
  ListenAddress local_address() const;
  void start(std::shared_ptr<const RequestHandler> router);
  // The connection cap in force (the configured one, lowered below the descriptor limit).
  // Past it, or past an address's share, a new connection takes the place of the connection
  // that has waited longest for a request head (of the same address when its share is full);
  // with none waiting, it is answered 503.
  std::size_t max_connections() const;
  // Stops accepting, runs `finish_work` (which ends or refuses the work whose replies are
  // still open, such as agent turns), writes the replies that are complete within the drain
  // time-out, then ends every connection and waits for the threads. Later calls do nothing.
  void stop(const std::function<void()>& finish_work = {});

  struct Impl;  // the connections reach the server's state through it

 private:
  explicit ApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmiros::api
