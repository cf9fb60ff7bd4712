// The client connection under the socket-based links (IRC lines, Mumble frames) on Boost.Asio
// with OpenSSL: the loop that runs one operation at a time until it ends or its deadline passes,
// the name resolution, the connect, the TLS layer (the system's authorities and an extra one,
// the host name checked and sent in the handshake), the write of a block and the shutdown.
// A link whose operation times out is closed by its own `close` before the error returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

struct SocketLink {
  using Deadline = std::chrono::steady_clock::time_point;
  using Endpoints = boost::asio::ip::tcp::resolver::results_type;

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::ip::tcp::socket socket{io};
  std::optional<boost::asio::ssl::context> tls_context;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;

  // Runs the loop until `done()` or the deadline; false at the deadline.
  template <class Done>
  bool run_until(Done done, Deadline deadline) {
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      io.run_one_for(deadline - now);
      if (io.stopped()) io.restart();
    }
    return true;
  }

  ChannelResult<Endpoints> resolve(const std::string& host, std::uint16_t port, Deadline deadline);
  ChannelResult<void> connect(const Endpoints& endpoints, Deadline deadline,
                              const std::function<void()>& close);
  // The TLS layer over the connected socket, up to the end of its handshake.
  ChannelResult<void> start_tls(const std::string& host, const std::string& extra_ca_file,
                                Deadline deadline, const std::function<void()>& close);
  // The whole block, through the TLS layer when there is one.
  ChannelResult<void> write(std::string_view bytes, std::chrono::milliseconds timeout,
                            const std::function<void()>& close);
  // Shuts the socket down and closes it, then lets the handlers of the cancelled operations
  // finish, since they refer to this state.
  void shutdown();
};

}  // namespace velmiros::channels
