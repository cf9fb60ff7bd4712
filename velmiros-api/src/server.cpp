// Connections, request reading with limits and time-outs, and hand-off to the worker pool.
#include "velmiros/api/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "streamed_reply.hpp"
#include "velmiros/base/log.hpp"
#include "websocket_connection.hpp"
#include "worker_pool.hpp"

namespace velmiros::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

const base::Logger& server_log() {
  static const base::Logger logger("velmiros_api::server");
  return logger;
}

// POST /api/agents/{id}/upload, the one route whose bodies may be larger.
bool is_upload_target(std::string_view target) {
  // The query is cut first, so that "/api/agents/7/upload?x=1" still ends in the suffix and leaves
  // "7" as the id.
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kPrefix = "/api/agents/", kSuffix = "/upload";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  path = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // The id is a single path segment: "/api/agents/7/b/upload" leaves "7/b" and gets the ordinary
  // body limit.
  return !path.empty() && path.find('/') == std::string_view::npos;
}

// An IPv4 address fills just the first four bytes, and is_v6 tells a reader how many of them
// count; bind() reads them back by the same rule.
PeerAddress to_peer(const tcp::endpoint& endpoint) {
  PeerAddress out;
  out.port = endpoint.port();
  auto address = endpoint.address();
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  } else {
    out.is_v6 = true;
    auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  }
  return out;
}

}  // namespace

struct ApiServer::Impl {
  ServerLimits limits;
  net::io_context io{static_cast<int>(limits.io_threads)};
  // The acceptor is built on io and must be destroyed before it, so it stays declared after it.
  tcp::acceptor acceptor{io};
  std::shared_ptr<const ApiRouter> router;
  // Null until start() makes it, which is why stop() tests it.
  std::unique_ptr<WorkerPool> pool;
  WebSocketThreads websockets;
  StreamedReplies streams;
  std::vector<std::thread> io_threads;
  // Read by the accept handler on an io thread while stop() may clear it from another, hence
  // atomic.
  std::atomic<bool> running{false};

  void accept();
};

namespace {

// One connection, serving its requests one after another: read, on_header, read_body, on_read, the
// handler on a worker, write, then read again. No list of sessions is kept: the pending operation
// or job holds a shared pointer, and the session is destroyed when the last of these is gone.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ApiServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void start() { read(server_.limits.read_timeout); }

 private:
  void read(std::chrono::milliseconds timeout) {
    // A parser reads a single message, so each request gets a new one. buffer_ is kept instead, as
    // it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_limit));
    // The route's own limit is applied once the target is known (on_header).
    parser_->body_limit(std::max(server_.limits.body_limit, server_.limits.upload_body_limit));
    // One deadline covers the whole request, so a client that trickles bytes is cut off.
    stream_.expires_after(timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  // A client that waits for "100 Continue" before sending its body gets it once the headers
  // passed the limits (a declared body over the limit has already failed the header read).
  void on_header(beast::error_code ec, std::size_t bytes) {
    // Failed header reads share on_read's sorting of errors; with an error set it returns before
    // it touches the message.
    if (ec) return on_read(ec, bytes);
    const auto& message = parser_->get();
    const std::size_t limit = is_upload_target(message.target()) ? server_.limits.upload_body_limit
                                                                 : server_.limits.body_limit;
    if (auto declared = parser_->content_length(); declared && *declared > limit) {
      return refuse(413, "Payload Too Large");
    }
    // A chunked body declares no length and passes the check above, so the parser has to count it
    // against this limit as it arrives.
    parser_->body_limit(limit);
    auto expect = message[http::field::expect];
    // A request without a body is already done here and needs no interim reply. The body read
    // starts after that reply is written, and the lambda holds the message because async_write
    // refers to it until then.
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        message.version());
      http::async_write(
          stream_, *proceed,
          [self = shared_from_this(), proceed](beast::error_code write_ec, std::size_t) {
            if (write_ec) return self->close();
            self->read_body();
          });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // The peer closed between requests, ran out of time or the operation was cancelled: there is
    // no request to answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted) {
      return close();
    }
    if (ec == http::error::body_limit) {
      return refuse(413, "Payload Too Large");
    }
    if (ec == http::error::header_limit) {
      return refuse(431, "Request Header Fields Too Large");
    }
    if (ec) {
      // Comparing categories catches any parse error, with bad_method just a sample of its
      // category. Socket errors belong to other categories and end the connection without a reply.
      if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        return refuse(400, "Bad Request");
      }
      return close();
    }
    // The read deadline must not run on while the handler works; write() sets a new one for the
    // reply.
    stream_.expires_never();
    auto message = parser_->release();
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    for (const auto& field : message) {
      request->headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request->body = std::move(message.body());
    request->websocket_upgrade = beast::websocket::is_upgrade(message);
    upgrade_request_.reset();  // a kept-alive connection's earlier request is no longer asked
    if (request->websocket_upgrade) upgrade_request_ = std::move(message);
    beast::error_code peer_ec;
    // The peer may have disconnected by now; the request is then still handled, with its peer left
    // at the default.
    auto peer = stream_.socket().remote_endpoint(peer_ec);
    if (!peer_ec) request->peer = to_peer(peer);
    bool keep_alive = message.keep_alive();
    unsigned version = message.version();
    bool head = message.method() == http::verb::head;

    auto self = shared_from_this();
    // The handler runs on a worker so that a slow one does not hold up the io threads. The
    // captured self keeps the session alive meanwhile, when no socket operation does.
    server_.pool->post([self, request, keep_alive, version, head] {
      Response response;
      try {
        response = self->server_.router->handle(*request);
      } catch (const std::exception& e) {
        server_log().error("handler failed", {{"error", e.what()}});
        response = Response::text(500, "Internal Server Error");
      }
      auto shared = std::make_shared<Response>(std::move(response));
      // Back to the connection's strand before the stream is touched again, since the worker
      // thread is outside it.
      net::post(self->stream_.get_executor(), [self, shared, keep_alive, version, head] {
        if (shared->status == 101 && shared->upgrade && self->upgrade_request_) {
          return self->start_websocket(*shared);
        }
        // A reply to HEAD has no body, so a streamed reply is not started for it and goes through
        // write().
        if (shared->stream && !head) return self->start_stream(*shared, version);
        self->write(*shared, keep_alive, version, head);
      });
    });
  }

  void write(const Response& response, bool keep_alive, unsigned version, bool head) {
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version);
    message->result(response.status);
    // insert() keeps repeated names as separate fields, where set() would leave just the last one,
    // for example of two Set-Cookie fields.
    for (const auto& [name, value] : response.headers.fields()) message->insert(name, value);
    // Set after the handler's fields, so that the Connection field agrees with what is done once
    // the reply is written.
    message->keep_alive(keep_alive);
    if (head) {
      // A reply to HEAD announces the length of the body it leaves out.
      message->content_length(response.body.size());
    } else {
      message->body() = response.body;
      // Takes Content-Length from the body, so the body has to be in place first.
      message->prepare_payload();
    }
    stream_.expires_after(server_.limits.write_timeout);
    http::async_write(
        stream_, *message,
        [self = shared_from_this(), message, keep_alive](beast::error_code ec, std::size_t) {
          if (ec || !keep_alive) return self->close();
          // From the second request on, the idle timeout covers both the wait for the request and
          // the reading of it.
          self->read(self->server_.limits.idle_timeout);
        });
  }

  // The handler took the upgrade: the connection leaves this session for a WebSocket whose
  // handler runs on a thread of its own once the handshake is done.
  void start_websocket(Response& response) {
    // The stream is moved out, so this session must not use it afterwards. The callback holds the
    // connection rather than the session, and refers to the server's thread list, which therefore
    // has to outlive the handshake.
    auto connection = std::make_shared<BeastWebSocket>(std::move(stream_));
    auto& threads = server_.websockets;
    connection->accept(std::move(*upgrade_request_), std::move(response.headers),
                       [connection, handler = std::move(response.upgrade),
                        &threads](beast::error_code ec) mutable {
                         // A failed handshake drops the handler, and what it holds, unrun.
                         if (!ec) threads.launch(connection, std::move(handler));
                       });
  }

  // The reply's body is made while it is sent: the connection leaves this session for the
  // thread that writes it, and ends with the body.
  void start_stream(Response& response, unsigned version) {
    // The bare socket leaves the stream and its timer behind, so the write timeout is passed along
    // for the writing thread to apply.
    server_.streams.launch(stream_.release_socket(), std::move(response), version,
                           server_.limits.write_timeout);
  }

  // Answers a request that broke a limit, then ends the connection.
  void refuse(unsigned status, std::string text) {
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(11);
    message->result(status);
    message->set(http::field::content_type, "text/plain; charset=utf-8");
    message->body() = std::move(text);
    // Part of the refused request may still be unread, so the start of a next one could not be
    // found on this connection.
    message->keep_alive(false);
    message->prepare_payload();
    stream_.expires_after(server_.limits.write_timeout);
    http::async_write(
        stream_, *message,
        [self = shared_from_this(), message](beast::error_code, std::size_t) { self->close(); });
  }

  // Errors are ignored because the peer may already be gone, and the socket is closed either way.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request<http::string_body>> upgrade_request_;
  // A plain reference: the Impl must outlive its sessions.
  ApiServer::Impl& server_;
};

}  // namespace

void ApiServer::Impl::accept() {
  // Each socket gets a strand of its own, so the handlers of one connection do not overlap
  // although several threads run io.
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (!running) return;
    if (!ec) {
      std::make_shared<Session>(std::move(socket), *this)->start();
    } else if (ec != net::error::operation_aborted) {
      server_log().warn("accept failed", {{"error", ec.message()}});
    }
    if (acceptor.is_open()) accept();
  });
}

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiServer::~ApiServer() {
  stop();
}

// Opens the port without serving it: the system queues connections from listen() on, and they wait
// there until start() accepts them. Failures come back as text, with the address and the reason.
std::expected<std::unique_ptr<ApiServer>, std::string> ApiServer::bind(const PeerAddress& address,
                                                                       ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  net::ip::address ip;
  if (address.is_v6) {
    net::ip::address_v6::bytes_type b;
    std::copy(address.bytes.begin(), address.bytes.end(), b.begin());
    ip = net::ip::address_v6(b);
  } else {
    net::ip::address_v4::bytes_type b;
    std::copy(address.bytes.begin(), address.bytes.begin() + 4, b.begin());
    ip = net::ip::address_v4(b);
  }
  tcp::endpoint endpoint(ip, address.port);
  beast::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first error. The reuse
  // option has to precede bind(), to let a restarted server take a port whose old connections
  // still linger.
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected("cannot listen on " + address.ip_text() + ":" +
                           std::to_string(address.port) + ": " + ec.message());
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

// After binding to port 0 this tells which port the system picked.
ListenAddress ApiServer::local_address() const {
  beast::error_code ec;
  return ListenAddress{to_peer(impl_->acceptor.local_endpoint(ec))};
}

// The order matters. Sessions use the router and the pool, so both exist before the first accept;
// running is set before it because the accept handler gives up when it is false; and the accept is
// pending before the threads start because io.run() returns at once when it has no work.
void ApiServer::start(std::shared_ptr<const ApiRouter> router) {
  impl_->router = std::move(router);
  impl_->pool = std::make_unique<WorkerPool>(impl_->limits.worker_threads);
  impl_->running = true;
  impl_->accept();
  for (unsigned i = 0; i < impl_->limits.io_threads; ++i) {
    impl_->io_threads.emplace_back([this] { impl_->io.run(); });
  }
}

// Also called by the destructor, so a second call has to be harmless: the threads are joined once
// and then cleared. The WebSockets, streams and workers are stopped while the io threads still
// run, since a worker posts its reply to them.
void ApiServer::stop() {
  if (!impl_) return;
  impl_->running.store(false);
  net::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->websockets.stop();
  impl_->streams.stop();
  if (impl_->pool) impl_->pool->stop();
  // Idle connections keep a read pending, so run() would not return by itself; the threads can be
  // joined only after this.
  impl_->io.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
}

}  // namespace velmiros::api
