// The mail servers' connection on Boost.Asio, with OpenSSL for TLS.
#include "email/mail_link.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace velmiros::channels {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

struct MailLink::State {
  std::chrono::milliseconds timeout;
  std::string ca_file;
  std::string host;
  net::io_context io;
  tcp::socket socket{io};
  std::optional<net::ssl::context> tls_context;
  std::optional<net::ssl::stream<tcp::socket&>> tls;
  std::string buffer;

  // Runs the loop until `done()`; false when the time-out passed first (the link is closed).
  template <class Done>
  bool run_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        ErrorCode ignored;
        socket.close(ignored);
        io.restart();
        io.poll();
        return false;
      }
      io.run_one_for(deadline - now);
      if (io.stopped()) io.restart();
    }
    return true;
  }
};

namespace {

std::string read_error_text(const ErrorCode& ec) {
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  if (ec == net::error::not_found) {
    return "line exceeds " + std::to_string(MailLink::kMaxLineBytes) + " bytes";
  }
  return ec.message();
}

}  // namespace

MailLink::MailLink(std::chrono::milliseconds timeout, std::string ca_file)
    : state_(std::make_unique<State>()) {
  state_->timeout = timeout;
  state_->ca_file = std::move(ca_file);
}

MailLink::~MailLink() {
  close();
}

ChannelResult<void> MailLink::connect(const std::string& host, std::uint16_t port,
                                      Security security) {
  State& s = *state_;
  s.host = host;
  struct Resolved {
    std::optional<ErrorCode> ec;
    tcp::resolver::results_type endpoints;
  };
  auto resolved = std::make_shared<Resolved>();
  tcp::resolver resolver(s.io);
  resolver.async_resolve(host, std::to_string(port),
                         [resolved](ErrorCode ec, tcp::resolver::results_type found) {
                           resolved->endpoints = std::move(found);
                           resolved->ec = ec;
                         });
  if (!s.run_until([&] { return resolved->ec.has_value(); })) {
    resolver.cancel();
    return std::unexpected(ChannelError::timeout("timed out resolving " + host));
  }
  if (*resolved->ec) return std::unexpected(ChannelError::connect(resolved->ec->message()));
  std::optional<ErrorCode> result;
  net::async_connect(s.socket, resolved->endpoints,
                     [&](ErrorCode ec, const tcp::endpoint&) { result = ec; });
  if (!s.run_until([&] { return result.has_value(); })) {
    return std::unexpected(ChannelError::timeout("timed out connecting"));
  }
  if (*result) return std::unexpected(ChannelError::connect(result->message()));
  if (security == Security::Tls) return start_tls();
  return {};
}

ChannelResult<void> MailLink::prepare_tls() {
  State& s = *state_;
  if (s.tls_context) return {};
  net::ssl::context context(net::ssl::context::tls_client);
  ErrorCode ec;
  if (s.ca_file.empty()) {
    context.set_default_verify_paths(ec);
  } else {
    context.load_verify_file(s.ca_file, ec);
  }
  if (ec) return std::unexpected(ChannelError::connect("TLS connector error: " + ec.message()));
  context.set_verify_mode(net::ssl::verify_peer);
  s.tls_context.emplace(std::move(context));
  return {};
}

ChannelResult<void> MailLink::start_tls() {
  if (auto prepared = prepare_tls(); !prepared) return prepared;
  State& s = *state_;
  s.tls.emplace(s.socket, *s.tls_context);
  s.tls->set_verify_callback(net::ssl::host_name_verification(s.host));
  ErrorCode address_ec;
  // Only whether the host is an address is wanted: the error code says so.
  (void)net::ip::make_address(s.host, address_ec);
  // A name (not an address) goes into the handshake so that a shared host picks its certificate.
  if (address_ec && !SSL_set_tlsext_host_name(s.tls->native_handle(), s.host.c_str())) {
    return std::unexpected(ChannelError::connect("TLS setup failed: server name refused"));
  }
  std::optional<ErrorCode> result;
  s.tls->async_handshake(net::ssl::stream_base::client, [&](ErrorCode hec) { result = hec; });
  if (!s.run_until([&] { return result.has_value(); })) {
    return std::unexpected(ChannelError::timeout("timed out in the TLS handshake"));
  }
  if (*result)
    return std::unexpected(ChannelError::connect("TLS handshake failed: " + result->message()));
  return {};
}

ChannelResult<void> MailLink::write(std::string_view bytes) {
  State& s = *state_;
  std::optional<ErrorCode> result;
  auto handler = [&](ErrorCode ec, std::size_t) { result = ec; };
  if (s.tls) {
    net::async_write(*s.tls, net::buffer(bytes.data(), bytes.size()), handler);
  } else {
    net::async_write(s.socket, net::buffer(bytes.data(), bytes.size()), handler);
  }
  if (!s.run_until([&] { return result.has_value(); }))
    return std::unexpected(ChannelError::timeout("timed out writing"));
  if (*result) return std::unexpected(ChannelError::connect(result->message()));
  return {};
}

ChannelResult<std::string> MailLink::read_line() {
  State& s = *state_;
  std::optional<ErrorCode> result;
  std::size_t size = 0;
  auto handler = [&](ErrorCode ec, std::size_t n) {
    result = ec;
    size = n;
  };
  auto buf = net::dynamic_buffer(s.buffer, kMaxLineBytes);
  if (s.tls) {
    net::async_read_until(*s.tls, buf, '\n', handler);
  } else {
    net::async_read_until(s.socket, buf, '\n', handler);
  }
  if (!s.run_until([&] { return result.has_value(); }))
    return std::unexpected(ChannelError::timeout("timed out reading"));
  if (*result) return std::unexpected(ChannelError::peer(read_error_text(*result)));
  std::string line = s.buffer.substr(0, size - 1);
  s.buffer.erase(0, size);
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

ChannelResult<std::string> MailLink::read_bytes(std::size_t count) {
  State& s = *state_;
  if (s.buffer.size() < count) {
    std::optional<ErrorCode> result;
    auto handler = [&](ErrorCode ec, std::size_t) { result = ec; };
    auto buf = net::dynamic_buffer(s.buffer, count);
    auto rule = net::transfer_exactly(count - s.buffer.size());
    if (s.tls) {
      net::async_read(*s.tls, buf, rule, handler);
    } else {
      net::async_read(s.socket, buf, rule, handler);
    }
    if (!s.run_until([&] { return result.has_value(); })) {
      return std::unexpected(ChannelError::timeout("timed out reading"));
    }
    if (*result) return std::unexpected(ChannelError::peer(read_error_text(*result)));
  }
  std::string bytes = s.buffer.substr(0, count);
  s.buffer.erase(0, count);
  return bytes;
}

void MailLink::close() {
  State& s = *state_;
  ErrorCode ec;
  s.socket.shutdown(tcp::socket::shutdown_both, ec);
  s.socket.close(ec);
  // Handlers of cancelled operations refer to this state: let them finish before it goes.
  s.io.restart();
  s.io.poll();
}

}  // namespace velmiros::channels
