// The Mumble control connection on Boost.Asio with OpenSSL.
#include "velmiros/channels/mumble/mumble_link.hpp"

#include <openssl/ssl.h>

#include <array>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace velmiros::channels {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
constexpr std::string_view kEndOfStream = "end of stream";
constexpr std::size_t kReadChunkBytes = 16 * 1024;
}  // namespace

struct MumbleLink::State {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::socket socket{io};
  std::optional<net::ssl::context> tls_context;
  std::optional<net::ssl::stream<tcp::socket&>> tls;
  std::array<char, kReadChunkBytes> chunk{};
  MumbleFrameReader frames;
  bool reading = false;
  std::optional<boost::system::error_code> read_done;
  std::size_t read_size = 0;

  template <class Done>
  bool run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      io.run_one_for(deadline - now);
      if (io.stopped()) io.restart();
    }
    return true;
  }
  void start_read() {
    reading = true;
    tls->async_read_some(net::buffer(chunk), [this](boost::system::error_code ec, std::size_t n) {
      reading = false;
      read_done = ec;
      read_size = n;
    });
  }
};

MumbleLink::MumbleLink() : state_(std::make_unique<State>()) {}
MumbleLink::~MumbleLink() {
  close();
}

ChannelResult<void> MumbleLink::connect(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds timeout,
                                        const std::string& extra_ca_file) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  State& s = *state_;
  // The resolution's outcome is shared with its handler, which may run after a time-out.
  struct Resolved {
    std::optional<boost::system::error_code> ec;
    tcp::resolver::results_type endpoints;
  };
  auto resolved = std::make_shared<Resolved>();
  tcp::resolver resolver(s.io);
  resolver.async_resolve(
      host, std::to_string(port),
      [resolved](boost::system::error_code ec, tcp::resolver::results_type found) {
        resolved->endpoints = std::move(found);
        resolved->ec = ec;
      });
  if (!s.run_until([&] { return resolved->ec.has_value(); }, deadline)) {
    resolver.cancel();
    return std::unexpected(ChannelError::timeout("timed out resolving " + host));
  }
  if (*resolved->ec) return std::unexpected(ChannelError::connect(resolved->ec->message()));
  if (resolved->endpoints.empty())
    return std::unexpected(ChannelError::connect("could not resolve to any address"));
  std::optional<boost::system::error_code> result;
  net::async_connect(s.socket, resolved->endpoints,
                     [&](boost::system::error_code ec, const tcp::endpoint&) { result = ec; });
  if (!s.run_until([&] { return result.has_value(); }, deadline)) {
    close();
    return std::unexpected(ChannelError::timeout("timed out connecting"));
  }
  if (*result) return std::unexpected(ChannelError::connect(result->message()));

  s.tls_context.emplace(net::ssl::context::tls_client);
  boost::system::error_code ec;
  s.tls_context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ChannelError::connect("TLS setup failed: " + ec.message()));
  if (!extra_ca_file.empty()) {
    s.tls_context->load_verify_file(extra_ca_file, ec);
    if (ec) return std::unexpected(ChannelError::connect("TLS setup failed: " + ec.message()));
  }
  s.tls_context->set_verify_mode(net::ssl::verify_peer);
  s.tls.emplace(s.socket, *s.tls_context);
  s.tls->set_verify_callback(net::ssl::host_name_verification(host));
  boost::system::error_code address_ec;
  // Only whether the host is an address is wanted: the error code says so.
  (void)net::ip::make_address(host, address_ec);
  // A name (not an address) goes into the handshake so that a shared host picks its certificate.
  if (address_ec && !SSL_set_tlsext_host_name(s.tls->native_handle(), host.c_str())) {
    return std::unexpected(ChannelError::connect("TLS setup failed: server name refused"));
  }
  result.reset();
  s.tls->async_handshake(net::ssl::stream_base::client,
                         [&](boost::system::error_code hec) { result = hec; });
  if (!s.run_until([&] { return result.has_value(); }, deadline)) {
    close();
    return std::unexpected(ChannelError::timeout("timed out in the TLS handshake"));
  }
  if (*result)
    return std::unexpected(ChannelError::connect("TLS handshake failed: " + result->message()));
  return {};
}

ChannelResult<void> MumbleLink::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (!s.tls) return std::unexpected(ChannelError::connect("not connected"));
  std::optional<boost::system::error_code> result;
  net::async_write(*s.tls, net::buffer(bytes.data(), bytes.size()),
                   [&](boost::system::error_code ec, std::size_t) { result = ec; });
  if (!s.run_until([&] { return result.has_value(); },
                   std::chrono::steady_clock::now() + timeout)) {
    close();
    return std::unexpected(ChannelError::timeout("timed out writing"));
  }
  if (*result) return std::unexpected(ChannelError::connect(result->message()));
  return {};
}

std::expected<MumbleRead, MumbleReadError> MumbleLink::read(std::chrono::milliseconds slice) {
  State& s = *state_;
  if (!s.tls) return std::unexpected(MumbleReadError{"not connected", false});
  auto deadline = std::chrono::steady_clock::now() + slice;
  while (true) {
    if (auto got = s.frames.next(); got.kind != MumbleRead::Kind::Nothing) return got;
    if (!s.reading && !s.read_done) s.start_read();
    s.run_until([&] { return s.read_done.has_value(); }, deadline);
    if (!s.read_done) return MumbleRead{};
    auto ec = *s.read_done;
    s.read_done.reset();
    if (ec) {
      bool in_payload = s.frames.inside_payload();
      s.frames.clear();
      std::string text = ec == net::error::eof || ec == net::ssl::error::stream_truncated
                             ? std::string(kEndOfStream)
                             : ec.message();
      return std::unexpected(MumbleReadError{std::move(text), in_payload});
    }
    s.frames.feed(std::string_view(s.chunk.data(), s.read_size));
  }
}

void MumbleLink::close() {
  State& s = *state_;
  boost::system::error_code ec;
  s.socket.shutdown(tcp::socket::shutdown_both, ec);
  s.socket.close(ec);
  // Handlers of cancelled operations refer to this state: let them finish before it goes.
  s.io.restart();
  s.io.poll();
  s.tls.reset();
  s.frames.clear();
  s.read_done.reset();
  s.reading = false;
}

}  // namespace velmiros::channels
