// The Mumble control connection on Boost.Asio with OpenSSL.
#include "velmiros/channels/mumble/mumble_link.hpp"

#include <array>
#include <optional>

#include "link/socket_link.hpp"
#include "velmiros/base/result.hpp"

namespace velmiros::channels {

namespace net = boost::asio;

namespace {
// Holds one TLS connection whose calls block up to a deadline while the socket work beneath them
// is asynchronous. connect resolves, connects and starts TLS, after which write sends bytes and
// read returns one parsed frame at a time. A socket read can outlast the call that started it, so
// its buffer and result live in State for a later read to pick up.
constexpr std::string_view kEndOfStream = "end of stream";
constexpr std::size_t kReadChunkBytes = 16 * 1024;
}  // namespace

struct MumbleLink::State : SocketLink {
  std::array<char, kReadChunkBytes> chunk{};
  MumbleFrameReader frames;
  bool reading = false;
  std::optional<boost::system::error_code> read_done;
  std::size_t read_size = 0;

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
  // One deadline covers all the steps: of a 10 s timeout, 4 s spent resolving leave 6 s for
  // connecting and TLS.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  State& s = *state_;
  auto close_link = [this] { close(); };
  VELMIROS_TRY(auto endpoints, s.resolve(host, port, deadline));
  if (endpoints.empty())
    return std::unexpected(ChannelError::connect("could not resolve to any address"));
  VELMIROS_TRY_STATUS(s.connect(endpoints, deadline, close_link));
  return s.start_tls(host, extra_ca_file, deadline, close_link);
}

ChannelResult<void> MumbleLink::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (!state_->tls) return std::unexpected(ChannelError::connect("not connected"));
  return state_->write(bytes, timeout, [this] { close(); });
}

std::expected<MumbleRead, MumbleReadError> MumbleLink::read(std::chrono::milliseconds slice) {
  State& s = *state_;
  if (!s.tls) return std::unexpected(MumbleReadError{"not connected", false});
  auto deadline = std::chrono::steady_clock::now() + slice;
  while (true) {
    // One chunk can carry several frames, so buffered ones are handed out before the socket is
    // waited on.
    if (auto got = s.frames.next(); got.kind != MumbleRead::Kind::Nothing) return got;
    // A read left pending by an earlier slice is reused, since a second one would fill the same
    // chunk.
    if (!s.reading && !s.read_done) s.start_read();
    s.run_until([&] { return s.read_done.has_value(); }, deadline);
    if (!s.read_done) return MumbleRead{};
    auto ec = *s.read_done;
    s.read_done.reset();
    if (ec) {
      // Asked before clear(), which discards the partial frame the answer depends on.
      bool in_payload = s.frames.inside_payload();
      s.frames.clear();
      // A peer that drops the connection without a TLS close notice counts as an ordinary end.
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
  s.shutdown();
  s.tls.reset();
  s.frames.clear();
  s.read_done.reset();
  s.reading = false;
}

}  // namespace velmiros::channels
