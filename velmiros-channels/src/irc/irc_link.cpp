// The line connection of the IRC-protocol adapters on Boost.Asio, with OpenSSL for TLS.
#include "velmiros/channels/irc/irc_link.hpp"

#include <boost/asio/read_until.hpp>

#include "link/socket_link.hpp"
#include "velmiros/base/result.hpp"

namespace velmiros::channels {

namespace net = boost::asio;

struct IrcLink::State : SocketLink {
  std::string buffer;
  bool reading = false;
  std::optional<boost::system::error_code> read_done;
  std::size_t read_size = 0;

  void start_read() {
    reading = true;
    auto handler = [this](boost::system::error_code ec, std::size_t size) {
      reading = false;
      read_done = ec;
      read_size = size;
    };
    auto buf = net::dynamic_buffer(buffer, kMaxLineBytes);
    if (tls) {
      net::async_read_until(*tls, buf, '\n', handler);
    } else {
      net::async_read_until(socket, buf, '\n', handler);
    }
  }
};

IrcLink::IrcLink() : state_(std::make_unique<State>()) {}
IrcLink::~IrcLink() {
  close();
}

ChannelResult<void> IrcLink::connect(const std::string& host, std::uint16_t port,
                                     LinkSecurity security, std::chrono::milliseconds timeout,
                                     const std::string& extra_ca_file) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  State& s = *state_;
  auto close_link = [this] { close(); };
  VELMIROS_TRY(auto endpoints, s.resolve(host, port, deadline));
  VELMIROS_TRY_STATUS(s.connect(endpoints, deadline, close_link));
  if (security == LinkSecurity::Plain) return {};
  return s.start_tls(host, extra_ca_file, deadline, close_link);
}

ChannelResult<void> IrcLink::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  return state_->write(bytes, timeout, [this] { close(); });
}

ChannelResult<std::optional<std::string>> IrcLink::read_line(std::chrono::milliseconds slice) {
  State& s = *state_;
  if (!s.reading && !s.read_done) s.start_read();
  s.run_until([&] { return s.read_done.has_value(); }, std::chrono::steady_clock::now() + slice);
  if (!s.read_done) return std::optional<std::string>();
  auto ec = *s.read_done;
  s.read_done.reset();
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    return std::unexpected(ChannelError::closed(std::string(kClosed)));
  }
  if (ec == net::error::not_found) {
    return std::unexpected(
        ChannelError::malformed("line exceeds " + std::to_string(kMaxLineBytes) + " bytes"));
  }
  if (ec) return std::unexpected(ChannelError::connect(ec.message()));
  std::string line = s.buffer.substr(0, s.read_size - 1);
  s.buffer.erase(0, s.read_size);
  if (line.ends_with('\r')) line.pop_back();
  return std::optional<std::string>(std::move(line));
}

void IrcLink::close() {
  state_->shutdown();
}

}  // namespace velmiros::channels
