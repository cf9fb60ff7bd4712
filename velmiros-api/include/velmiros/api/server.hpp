// The HTTP server of the API on Boost.Beast: a few I/O threads read and write connections, a
// worker pool runs the application (layers and handlers) off those threads. Every connection
// is bounded: header and body size limits, and time-outs for clients that send or read slowly.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "velmiros/api/cors.hpp"
#include "velmiros/api/router.hpp"

namespace velmiros::api {

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;  // the limit on request bodies read whole
  // The limit for chat uploads (POST /api/agents/{id}/upload): the largest file and its framing.
  std::size_t upload_body_limit = (128 + 1) * 1024 * 1024;
  std::chrono::milliseconds read_timeout{30'000};  // the whole request, headers and body
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};  // between requests on a kept-alive connection
  unsigned io_threads = 2;
  unsigned worker_threads = 8;
};

class ApiServer {
 public:
  // Binds the listener (port 0 picks a free port); nothing is accepted before `start`.
  static std::expected<std::unique_ptr<ApiServer>, std::string> bind(const PeerAddress& address,
                                                                     ServerLimits limits = {});
  ~ApiServer();

  // The bound address with its real port.
  ListenAddress local_address() const;
  void start(std::shared_ptr<const ApiRouter> router);
  // Stops accepting, ends every connection and waits for the threads.
  void stop();

  struct Impl;  // the connections reach the server's state through it

 private:
  explicit ApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmiros::api
