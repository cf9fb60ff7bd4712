// The loopback WebSocket server of the tests: a polling accept loop, one thread and one I/O
// context per connection, and a certificate made at start with OpenSSL.
#include "velmiros/test_support/fake_websocket_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "velmiros/test_support/connection_threads.hpp"

namespace velmiros::test_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Accepts WebSocket connections on the loopback address, plain or over TLS, and gives each to the
// test's handler on a thread of its own. The acceptor launches a thread that performs the upgrade,
// records the target and runs the handler on a connection object. That object starts asynchronous
// operations, and its own thread drives its I/O context until the operation ends, the time runs
// out or the server stops; this makes the calls look blocking but lets them be interrupted.
// Completion flags are shared with the callbacks, because an operation can outlast the call that
// started it. For TLS a fresh certificate is made in the constructor.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed P-256 certificate for 127.0.0.1 and localhost, valid for a day: (cert, key).
std::pair<std::string, std::string> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("certificate generation failed");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velmiros test"), -1, -1, 0);
  // Issuer and subject are the same name because the certificate signs itself.
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  // Clients match the host against the alternative names, so both the address and localhost are
  // listed. The CA flag and the signing usage let a client load this certificate as its own trust
  // root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // The certificate takes a copy, so the extension is freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The signature covers the fields set above, so signing has to come after them.
  X509_sign(cert, key, EVP_sha256());
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  // The text is copied out before the BIOs that own the memory are freed.
  std::pair<std::string, std::string> out{bio_text(cert_bio), bio_text(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

struct FakeWebSocketServer::State {
  Handler handler;
  bool tls = false;
  std::string cert_pem;
  std::string key_pem;
  // Filled only for TLS. The connection streams refer to it, so it must outlive their threads.
  std::optional<net::ssl::context> tls_context;
  int listen_fd = -1;
  int port = 0;
  // Stopping through a token, unlike a plain flag, can also wake a connection that is blocked in a
  // wait.
  std::stop_source stopping;
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  ConnectionThreads workers;  // last: joined before the members its threads use go
};

struct FakeWebSocketServer::Connection::Impl {
  // Declared first and so destroyed last, after the stream whose socket belongs to it.
  net::io_context io;
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  http::request<http::string_body> upgrade;
  std::string target;
  beast::flat_buffer buffer;
  std::stop_token stop;
  // Stays true after a time-out: the read is still running, and the next read call takes it up.
  bool reading = false;
  std::shared_ptr<std::optional<beast::error_code>> read_done;
  // Zero until a read meets the client's close.
  std::uint16_t close_code = 0;
  bool ended = false;

  template <class F>
  decltype(auto) with_stream(F&& fn) {
    // Before the upgrade has set a stream, neither alternative is present and std::get throws,
    // which is why cut checks for that state first.
    if (auto* plain = std::get_if<PlainStream>(&stream)) return fn(*plain);
    return fn(std::get<TlsStream>(stream));
  }

  bool wait(const std::shared_ptr<std::optional<beast::error_code>>& done,
            std::chrono::milliseconds timeout) {
    // A stop request comes from another thread. Posting an empty handler makes the running context
    // return so that the loop sees the request; otherwise it would sleep until the deadline.
    std::stop_callback wake(stop, [this] { net::post(io, [] {}); });
    auto deadline = Clock::now() + timeout;
    // Tested before the stop token, so an operation that has completed counts even during
    // shutdown. Handlers other than the awaited one may run first, hence the loop.
    while (!done->has_value()) {
      if (stop.stop_requested()) return false;
      // A context that ran out of work stays stopped and would run nothing until it is restarted.
      if (io.stopped()) io.restart();
      if (io.run_one_until(deadline) == 0 && !done->has_value()) {
        // Zero handlers means the time is up or no work is left; in the second case nothing could
        // set the flag any more.
        if (Clock::now() >= deadline || io.stopped()) return false;
      }
    }
    return true;
  }

  void cut() {
    if (std::holds_alternative<std::monostate>(stream)) return;
    // Errors are ignored because the other side may have closed the socket already, and repeated
    // cuts are allowed.
    beast::error_code ignored;
    with_stream([&](auto& ws) {
      auto& socket = beast::get_lowest_layer(ws).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
    ended = true;
  }

  ~Impl() {
    cut();
    // Closing the socket aborts the pending operations, whose callbacks still have to run. They
    // are drained here while the stream and the buffer exist; without the restart a stopped
    // context would run none.
    io.restart();
    while (io.poll() > 0) {
    }
  }
};

FakeWebSocketServer::Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeWebSocketServer::Connection::~Connection() = default;

const std::string& FakeWebSocketServer::Connection::target() const {
  return impl_->target;
}

std::string FakeWebSocketServer::Connection::header(std::string_view name) const {
  // The lookup ignores case. A missing header and an empty one both give an empty string.
  auto it = impl_->upgrade.find(beast::string_view(name.data(), name.size()));
  return it == impl_->upgrade.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> FakeWebSocketServer::Connection::read_text(
    std::chrono::milliseconds timeout) {
  return read_message(timeout, true);
}

std::optional<std::string> FakeWebSocketServer::Connection::read_binary(
    std::chrono::milliseconds timeout) {
  return read_message(timeout, false);
}

std::optional<std::string> FakeWebSocketServer::Connection::read_message(
    std::chrono::milliseconds timeout, bool want_text) {
  Impl& self = *impl_;
  while (true) {
    // A stream allows one read at a time. If a call with 50 ms times out and the message comes
    // later, the next call finds this read pending and returns its message.
    if (!self.reading) {
      if (self.ended) return std::nullopt;
      self.reading = true;
      self.read_done = std::make_shared<std::optional<beast::error_code>>();
      self.with_stream([&](auto& ws) {
        ws.async_read(self.buffer,
                      [done = self.read_done](beast::error_code ec, std::size_t) { *done = ec; });
      });
    }
    // The time-out starts anew for each message, so skipped messages of the other kind lengthen
    // the whole call.
    if (!self.wait(self.read_done, timeout)) return std::nullopt;
    self.reading = false;
    beast::error_code ec = **self.read_done;
    if (ec) {
      self.ended = true;
      // The code is kept only for a proper WebSocket close; a broken connection leaves it as it
      // was.
      if (ec == websocket::error::closed) {
        self.close_code =
            self.with_stream([](auto& ws) { return static_cast<std::uint16_t>(ws.reason().code); });
      }
      return std::nullopt;
    }
    std::string data = beast::buffers_to_string(self.buffer.data());
    // A read appends to the buffer, so leftover bytes would show up at the front of the next
    // message.
    self.buffer.consume(self.buffer.size());
    bool text = self.with_stream([](auto& ws) { return ws.got_text(); });
    // A message of the other kind is discarded, not kept for a later call.
    if (text == want_text) return data;
  }
}

std::uint16_t FakeWebSocketServer::Connection::closed_code() const {
  return impl_->close_code;
}

bool FakeWebSocketServer::Connection::send_text(std::string_view text) {
  return send_message(text, true);
}

bool FakeWebSocketServer::Connection::send_binary(std::string_view bytes) {
  return send_message(bytes, false);
}

bool FakeWebSocketServer::Connection::send_message(std::string_view text, bool as_text) {
  Impl& self = *impl_;
  if (self.ended) return false;
  auto done = std::make_shared<std::optional<beast::error_code>>();
  // The callback owns this copy, since the write may still be using the bytes after the wait has
  // given up and the caller's text is gone.
  auto copy = std::make_shared<std::string>(text);
  self.with_stream([&](auto& ws) {
    ws.text(as_text);
    ws.async_write(net::buffer(*copy),
                   [done, copy](beast::error_code ec, std::size_t) { *done = ec; });
  });
  // True means the write finished without error in time, not that the client has read the message.
  return self.wait(done, std::chrono::seconds(5)) && !**done;
}

bool FakeWebSocketServer::Connection::send_pong(std::string_view payload) {
  Impl& self = *impl_;
  if (self.ended) return false;
  auto done = std::make_shared<std::optional<beast::error_code>>();
  self.with_stream([&](auto& ws) {
    // The payload of a control frame is limited to 125 bytes.
    ws.async_pong(websocket::ping_data(payload.data(), payload.size()),
                  [done](beast::error_code ec) { *done = ec; });
  });
  return self.wait(done, std::chrono::seconds(5)) && !**done;
}

void FakeWebSocketServer::Connection::close(std::uint16_t code, std::string_view reason) {
  Impl& self = *impl_;
  if (!self.ended) {
    auto done = std::make_shared<std::optional<beast::error_code>>();
    self.with_stream([&](auto& ws) {
      ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                             beast::string_view(reason.data(), reason.size())),
                     [done](beast::error_code ec) { *done = ec; });
    });
    // The closing handshake needs the client's answer. The result is ignored because the socket is
    // cut in any case, after two seconds at the latest if the client stays silent.
    self.wait(done, std::chrono::seconds(2));
  }
  self.cut();
}

void FakeWebSocketServer::Connection::drop() {
  // No close frame is sent, so the client sees the connection break.
  impl_->cut();
}

namespace {

// The upgrade of one accepted socket; nothing when the client did not complete it.
std::unique_ptr<FakeWebSocketServer::Connection::Impl> upgrade(FakeWebSocketServer::State& state,
                                                               int fd) {
  auto impl = std::make_unique<FakeWebSocketServer::Connection::Impl>();
  auto& self = *impl;
  // Set before the first wait, which relies on it to notice a shutdown.
  self.stop = state.stopping.get_token();
  tcp::socket socket(self.io);
  // From here the socket object owns the descriptor, and every early return closes it through the
  // destructor of `impl`.
  socket.assign(tcp::v4(), fd);
  if (state.tls) {
    self.stream.emplace<TlsStream>(std::move(socket), *state.tls_context);
  } else {
    self.stream.emplace<PlainStream>(std::move(socket));
  }
  auto done = std::make_shared<std::optional<beast::error_code>>();
  if (auto* tls = std::get_if<TlsStream>(&self.stream)) {
    tls->next_layer().async_handshake(net::ssl::stream_base::server,
                                      [done](beast::error_code ec) { *done = ec; });
    if (!self.wait(done, std::chrono::seconds(5)) || **done) return nullptr;
    // Each step needs a fresh flag; the old one already holds a value and would end the next wait
    // at once.
    done = std::make_shared<std::optional<beast::error_code>>();
  }
  self.with_stream([&](auto& ws) {
    // The request is read here rather than inside the accept, so that its target and headers stay
    // available to the test.
    http::async_read(ws.next_layer(), self.buffer, self.upgrade,
                     [done](beast::error_code ec, std::size_t) { *done = ec; });
  });
  if (!self.wait(done, std::chrono::seconds(5)) || **done) return nullptr;
  self.target = std::string(self.upgrade.target());
  done = std::make_shared<std::optional<beast::error_code>>();
  self.with_stream([&](auto& ws) {
    ws.async_accept(self.upgrade, [done](beast::error_code ec) { *done = ec; });
  });
  if (!self.wait(done, std::chrono::seconds(5)) || **done) return nullptr;
  // read_message treats the whole buffer as one message, so it has to start empty.
  self.buffer.consume(self.buffer.size());
  return impl;
}

}  // namespace

FakeWebSocketServer::FakeWebSocketServer(Handler handler, bool tls)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.handler = std::move(handler);
  state.tls = tls;
  if (tls) {
    // The certificate has to exist before the context that loads it, and its PEM text is kept for
    // the clients that must trust it.
    std::tie(state.cert_pem, state.key_pem) = make_certificate();
    state.tls_context.emplace(net::ssl::context::tls_server);
    state.tls_context->use_certificate_chain(net::buffer(state.cert_pem));
    state.tls_context->use_private_key(net::buffer(state.key_pem), net::ssl::context::pem);
  }
  state.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(state.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(state.listen_fd, 16);
  socklen_t length = sizeof address;
  ::getsockname(state.listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  state.port = ntohs(address.sin_port);
  // The thread refers to the state directly, which holds because the destructor joins it before
  // the state is released.
  state.acceptor = std::thread([&state] {
    auto stop = state.stopping.get_token();
    while (!stop.stop_requested()) {
      state.workers.join_finished();
      pollfd waiting{state.listen_fd, POLLIN, 0};
      // The short wait lets the loop notice a stop and join ended threads when no client connects.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int fd = ::accept4(state.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The upgrade runs on the new thread too, so a client that stalls in its handshake does not
      // block the others.
      state.workers.launch([&state, fd] {
        auto impl = upgrade(state, fd);
        if (!impl) return;
        {
          // Recorded only after a complete upgrade and before the handler runs; failed handshakes
          // leave no entry.
          std::lock_guard lock(state.mutex);
          state.targets.push_back(impl->target);
        }
        // Destroyed when the handler returns, which cuts the socket if the handler has not closed
        // it.
        Connection connection(std::move(impl));
        state.handler(connection);
      });
    }
  });
}

FakeWebSocketServer::~FakeWebSocketServer() {
  // The stop request wakes connections blocked in a wait. The acceptor is joined next so that no
  // thread is launched after join_all has collected them; a handler busy with its own work still
  // has to return before this ends.
  state_->stopping.request_stop();
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listen_fd);
  state_->workers.join_all();
}

std::string FakeWebSocketServer::url(std::string_view path) const {
  // Uses the address rather than a host name; the TLS certificate names it as well.
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port) +
         std::string(path);
}

int FakeWebSocketServer::port() const {
  return state_->port;
}

const std::string& FakeWebSocketServer::certificate_pem() const {
  // Empty when the server runs without TLS.
  return state_->cert_pem;
}

std::vector<std::string> FakeWebSocketServer::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

}  // namespace velmiros::test_support
