// The client connection of the socket-based links: resolution, connect, TLS, writes, shutdown.
#include "link/socket_link.hpp"

#include <openssl/ssl.h>

#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

namespace velmiros::channels {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The deadline is an absolute point in time, so a caller can pass the same one to resolve, connect
// and start_tls and bound all three together.
ChannelResult<SocketLink::Endpoints> SocketLink::resolve(const std::string& host,
                                                         std::uint16_t port, Deadline deadline) {
  // The resolution's outcome is shared with its handler, which may run after a time-out.
  struct Resolved {
    std::optional<boost::system::error_code> ec;
    Endpoints endpoints;
  };
  // Held by value in the handler, so a late call writes to live memory even though this function
  // has returned.
  auto resolved = std::make_shared<Resolved>();
  tcp::resolver resolver(io);
  resolver.async_resolve(host, std::to_string(port),
                         [resolved](boost::system::error_code ec, Endpoints found) {
                           resolved->endpoints = std::move(found);
                           resolved->ec = ec;
                         });
  // cancel() does not run the handler; it completes with an error in a later run of the loop. No
  // `close` is needed here, because the socket has not been used yet.
  if (!run_until([&] { return resolved->ec.has_value(); }, deadline)) {
    resolver.cancel();
    return std::unexpected(ChannelError::timeout("timed out resolving " + host));
  }
  if (*resolved->ec) return std::unexpected(ChannelError::connect(resolved->ec->message()));
  return resolved->endpoints;
}

// Tries the endpoints in turn until one accepts. The deadline covers all attempts together, and
// the error reported is that of the last one.
ChannelResult<void> SocketLink::connect(const Endpoints& endpoints, Deadline deadline,
                                        const std::function<void()>& close) {
  std::optional<boost::system::error_code> result;
  // The handler writes to a local by reference. On a time-out `close` must therefore cancel the
  // operation and let its handler finish, as shutdown() does, before this function returns.
  net::async_connect(socket, endpoints,
                     [&](boost::system::error_code ec, const tcp::endpoint&) { result = ec; });
  if (!run_until([&] { return result.has_value(); }, deadline)) {
    close();
    return std::unexpected(ChannelError::timeout("timed out connecting"));
  }
  if (*result) return std::unexpected(ChannelError::connect(result->message()));
  return {};
}

// Needs a connected socket. The TLS stream only refers to `socket` and `tls_context`, so both must
// stay in place for as long as it is used.
ChannelResult<void> SocketLink::start_tls(const std::string& host, const std::string& extra_ca_file,
                                          Deadline deadline, const std::function<void()>& close) {
  tls_context.emplace(net::ssl::context::tls_client);
  boost::system::error_code ec;
  tls_context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ChannelError::connect("TLS setup failed: " + ec.message()));
  // The extra file adds to the system's authorities and does not replace them.
  if (!extra_ca_file.empty()) {
    tls_context->load_verify_file(extra_ca_file, ec);
    if (ec) return std::unexpected(ChannelError::connect("TLS setup failed: " + ec.message()));
  }
  tls_context->set_verify_mode(net::ssl::verify_peer);
  // Created after the context is configured, because an OpenSSL session takes its verify mode from
  // the context when it is made.
  tls.emplace(socket, *tls_context);
  // A valid chain is not enough: the certificate must also match the host asked for.
  tls->set_verify_callback(net::ssl::host_name_verification(host));
  boost::system::error_code address_ec;
  // Only whether the host is an address is wanted: the error code says so.
  (void)net::ip::make_address(host, address_ec);
  // A name (not an address) goes into the handshake so that a shared host picks its certificate.
  if (address_ec && !SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
    return std::unexpected(ChannelError::connect("TLS setup failed: server name refused"));
  }
  std::optional<boost::system::error_code> result;
  // As in connect, the handler refers to a local, so the time-out path has to call `close` before
  // returning.
  tls->async_handshake(net::ssl::stream_base::client,
                       [&](boost::system::error_code hec) { result = hec; });
  if (!run_until([&] { return result.has_value(); }, deadline)) {
    close();
    return std::unexpected(ChannelError::timeout("timed out in the TLS handshake"));
  }
  if (*result)
    return std::unexpected(ChannelError::connect("TLS handshake failed: " + result->message()));
  return {};
}

// Takes a duration rather than a deadline: the time starts with this call. The buffer refers to
// the caller's bytes without copying them, so they must stay valid until it returns.
ChannelResult<void> SocketLink::write(std::string_view bytes, std::chrono::milliseconds timeout,
                                      const std::function<void()>& close) {
  std::optional<boost::system::error_code> result;
  auto handler = [&](boost::system::error_code ec, std::size_t) { result = ec; };
  // Once start_tls has created the layer, writing to the bare socket would put plain bytes into
  // the encrypted stream.
  if (tls) {
    net::async_write(*tls, net::buffer(bytes.data(), bytes.size()), handler);
  } else {
    net::async_write(socket, net::buffer(bytes.data(), bytes.size()), handler);
  }
  if (!run_until([&] { return result.has_value(); }, std::chrono::steady_clock::now() + timeout)) {
    // Part of the block may already be on the wire, so the connection cannot be used for another
    // one.
    close();
    return std::unexpected(ChannelError::timeout("timed out writing"));
  }
  if (*result) return std::unexpected(ChannelError::connect(result->message()));
  return {};
}

// Errors go into an ignored code, so a socket that is already closed or was never connected does
// not throw.
void SocketLink::shutdown() {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  // Handlers of cancelled operations refer to this state: let them finish before it goes.
  io.restart();
  // poll() runs only what is ready and returns. run() would not come back, because the work guard
  // keeps the loop alive. The restart before it matters because a stopped loop would run nothing.
  io.poll();
}

}  // namespace velmiros::channels
