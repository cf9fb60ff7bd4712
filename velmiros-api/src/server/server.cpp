// Connections, request reading with limits and time-outs, and hand-off to the worker pool.
#include "velmiros/api/server/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "server/reply_bytes.hpp"
#include "server/streamed_reply.hpp"
#include "server/websocket_connection.hpp"
#include "server/worker_pool.hpp"
#include "velmiros/base/concurrency/keyed_executor.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/log/log_batch.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::server");
  return instance;
}

}  // namespace

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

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

// True for the accept errors that mean the process or the system ran out of descriptors (or
// of the memory behind them): accepting again at once fails the same way.
bool descriptors_exhausted(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == beast::error_code(ENFILE, beast::system_category());
}

// The threads of the connections served by events (they grow with the work that runs at
// once, not with the connections) and the jobs one connection's lane may hold.
constexpr unsigned kWebSocketJobThreads = 64;
constexpr std::size_t kWebSocketJobsPerKey = 64;

// The connection cap below the descriptor limit: a quarter of the descriptors (at least 64)
// stay for the daemon's files, databases, child processes and outbound connections.
std::size_t cap_below_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max<std::size_t>(64, soft / 4);
  const std::size_t fit = soft > 2 * reserve ? soft - reserve : soft / 2;
  return std::max<std::size_t>(1, std::min(wanted, fit));
}

// An agent's message route, POST /api/agents/{id}/message.
bool is_agent_message_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/agents/";
  constexpr std::string_view kSuffix = "/message";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  if (path.size() <= kPrefix.size() + kSuffix.size()) return false;
  const std::string_view id =
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return id.find('/') == std::string_view::npos;
}

// The health check is answered on the network thread that read it: its handler only asks the
// database for a ping and never waits on anything else, so handing it to a worker would cost
// more than answering it. So is an agent's message whose body came with its headers (the
// session's take_buffered_body): its handler parses the body and files the turn, handing what
// may block to a worker (Request::run_on_worker). Every layer (the rate limiter, the request
// log) still runs.
bool answered_on_network_thread(const Request& request) {
  return (request.method == "GET" || request.method == "HEAD") && !request.read_body &&
         !request.websocket_upgrade && request.path() == "/api/health";
}

// The room a connection keeps for its replies' bytes between them.
constexpr std::size_t kKeptReplyBytes = 64 * 1024;

// The handlers a network thread runs before it writes out the log lines they made.
constexpr int kHandlersPerTurn = 64;

// A network thread runs the handlers that are ready (up to a turn's worth) and then hands the
// lines they logged to the log's writer thread in one go, before it waits for more: under load
// one write per output carries the request lines of many requests instead of one each, and
// the network thread does not wait for the files.
void run_network_thread(net::io_context& io) {
  base::LogBatch batch;
  while (io.run_one() != 0) {
    for (int ran = 1; ran < kHandlersPerTurn && io.poll_one() != 0; ++ran) {
    }
    batch.hand_over();
  }
}

// A client address without its port: what the per-address share of the connections counts by.
using AddressKey = std::pair<bool, std::array<std::uint8_t, 16>>;

AddressKey address_key(const std::optional<PeerAddress>& peer) {
  return peer ? AddressKey{peer->is_v6, peer->bytes} : AddressKey{};
}

}  // namespace

// What the accept loop knows of an HTTP connection when it has to make room for a new one: its
// address, its network thread and since when it waits for a request head. The connection owns
// it and takes it out of the server's list before it goes.
struct ConnectionEntry {
  static constexpr std::int64_t kNotWaiting = -1;
  // Chosen to make room: the connection closes on its own thread, even when its head arrives
  // meanwhile, so that the place it gives up is not counted twice.
  static constexpr std::int64_t kClaimed = -2;
  AddressKey address;
  net::any_io_executor executor;
  // Steady-clock ticks since the wait for a request head began, or one of the two marks.
  std::atomic<std::int64_t> waiting_since{kNotWaiting};
  std::weak_ptr<void> session;  // the Session
};

struct ApiServer::Impl {
  ServerLimits limits;
  // The places held per client address, and the HTTP connections that may be asked to make
  // room. Taken briefly when a connection comes and goes, and to find the one to close.
  // Declared before the I/O contexts: connections that their handlers still hold when the
  // server goes take themselves out of these.
  std::mutex table_mutex;
  std::map<AddressKey, std::size_t> places_by_address;
  std::list<ConnectionEntry*> entries;
  // Each network thread runs an I/O context of its own, alone, and new connections are dealt to
  // them in turn: a connection's handlers, and the handlers they queue, run on its thread
  // without waking another network thread for them (with one shared context most such wake-ups
  // found nothing left to do). Work posted from other threads (a turn's reply) wakes the
  // connection's thread. The first context also holds the acceptor. Declared before it, the
  // further contexts outlive the first one, whose handlers may hold their connections.
  std::vector<std::unique_ptr<net::io_context>> more_io;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer accept_pause{io};
  std::size_t accepted = 0;  // on the acceptor's thread: where the next connection goes
  // Keep the I/O threads running while every connection waits for a reply from elsewhere.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::chrono::milliseconds accept_backoff{0};
  std::shared_ptr<const RequestHandler> router;
  std::unique_ptr<WorkerPool> pool;
  WebSocketThreads websockets;
  // The work of the connections served by events: one lane per connection's key, threads added
  // as jobs find none free (a chat's turn holds one while it runs), none per connection.
  std::shared_ptr<base::KeyedExecutor> websocket_jobs =
      std::make_shared<base::KeyedExecutor>(kWebSocketJobThreads, kWebSocketJobsPerKey);
  StreamedReplies streams;
  std::vector<std::thread> io_threads;
  std::atomic<bool> running{false};
  bool stopped = false;
  std::size_t connection_cap = 0;
  std::size_t address_share = 0;  // the connections one address may hold
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> reserve_in_use{0};  // places of `limits.credentialed_reserve` held
  std::atomic<std::size_t> inflight_body_bytes{0};

  // The connections whose reply is still open (its work runs, or it is being written). Replies
  // handed over from other threads reach a connection only while the gate is open; the stop
  // closes it, and releases the connections still held while the I/O context exists.
  struct Gate {
    using Waiting = std::unordered_map<const void*, std::shared_ptr<void>>;
    std::mutex mutex;
    std::condition_variable drained;
    // Changed under the mutex; read without it where nothing else is done under it.
    std::atomic<bool> open{true};
    Waiting waiting;  // the Session objects
    // The replies made and written on the network thread (the health check) are only counted:
    // nothing from another thread needs to find their connection, which their own handlers
    // keep alive. The stop raises `draining` before it waits, so that the last of them wakes it.
    std::atomic<std::size_t> counted{0};
    std::atomic<bool> draining{false};
    bool empty() const { return waiting.empty() && counted.load() == 0; }
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  void accept();
  // Closes the connection that has waited longest for a request head (of `of` when given);
  // false when none waits.
  bool make_room(const std::optional<AddressKey>& of);
  net::io_context& context(std::size_t thread) { return thread == 0 ? io : *more_io[thread - 1]; }
  // A body larger than the whole cap (an upload) is admitted only while no other body is in
  // flight, so the bytes held stay below the cap plus one request's own limit.
  bool reserve_body(std::size_t bytes) {
    std::size_t now = inflight_body_bytes.load();
    do {
      if (now != 0 &&
          bytes > limits.max_inflight_body_bytes - std::min(now, limits.max_inflight_body_bytes))
        return false;
    } while (!inflight_body_bytes.compare_exchange_weak(now, now + bytes));
    return true;
  }
};

namespace {

// POST /api/agents/{id}/upload, the one route whose bodies may be larger.
bool is_upload_target(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // A user's voice model is a file of tens of megabytes.
  if (path == "/api/system/local-voice/voices/upload") return true;
  constexpr std::string_view kPrefix = "/api/agents/", kSuffix = "/upload";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  path = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return !path.empty() && path.find('/') == std::string_view::npos;
}

// One connection's place under the cap and under its address's share. The HTTP session holds
// it; a reply that streams or an upgrade to a WebSocket takes it along to the thread that
// serves the connection from then on, so the place is given back only when the connection (its
// descriptor) is done.
class ConnectionPlace {
 public:
  ConnectionPlace(ApiServer::Impl& server, const AddressKey& address)
      : server_(server), address_(address) {
    ++server_.connections;
    std::lock_guard lock(server_.table_mutex);
    held_by_address_ = ++server_.places_by_address[address_];
  }
  ~ConnectionPlace() {
    if (reserved_) --server_.reserve_in_use;
    {
      std::lock_guard lock(server_.table_mutex);
      auto held = server_.places_by_address.find(address_);
      if (held != server_.places_by_address.end() && --held->second == 0)
        server_.places_by_address.erase(held);
    }
    --server_.connections;
  }
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

  // The places of the address when this one was taken, itself included.
  std::size_t held_by_address() const { return held_by_address_; }

  // Takes one of the places kept for requests with credentials; false when all are held.
  bool take_reserve() {
    std::size_t held = server_.reserve_in_use.load();
    do {
      if (held >= server_.limits.credentialed_reserve) return false;
    } while (!server_.reserve_in_use.compare_exchange_weak(held, held + 1));
    reserved_ = true;
    return true;
  }
  bool reserved() const { return reserved_; }

 private:
  ApiServer::Impl& server_;
  AddressKey address_;
  std::size_t held_by_address_ = 0;
  bool reserved_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ApiServer::Impl& server)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), server_(server) {
    // The peer of a connection does not change: asked once, not for every request.
    beast::error_code peer_ec;
    auto peer = stream_.socket().remote_endpoint(peer_ec);
    if (!peer_ec) peer_ = to_peer(peer);
    entry_.address = address_key(peer_);
    entry_.executor = stream_.get_executor();
    place_ = std::make_shared<ConnectionPlace>(server, entry_.address);
    // A reply goes out whole in one write, and the pieces of a streamed body or a WebSocket's
    // frames as they are made: none waits for the peer's acknowledgement of the one before.
    beast::error_code delay_ec;
    stream_.socket().set_option(tcp::no_delay(true), delay_ec);
  }
  ~Session() {
    if (listed_) {
      std::lock_guard lock(server_.table_mutex);
      server_.entries.erase(where_);
    }
    release_body();
  }

  // Whether the connection may stay: within the cap and its address's share, or once the
  // connection that waited longest for a request head has been asked to make room for it, or
  // in a place kept for requests with credentials (each of its requests must present them).
  bool admitted() {
    const bool over_share = place_->held_by_address() > server_.address_share;
    if (!over_share && server_.connections.load() <= server_.connection_cap) return true;
    if (server_.make_room(over_share ? std::optional(entry_.address) : std::nullopt)) return true;
    return place_->take_reserve();
  }

  // The first request's head has a short time of its own, its body the rest of the read
  // time-out.
  void start() {
    entry_.session = weak_from_this();
    {
      std::lock_guard lock(server_.table_mutex);
      where_ = server_.entries.insert(server_.entries.end(), &entry_);
      listed_ = true;
    }
    const auto now = std::chrono::steady_clock::now();
    read_until(now + std::min(server_.limits.head_timeout, server_.limits.read_timeout),
               now + server_.limits.read_timeout);
  }

  // On the connection's thread, after make_room chose it: a connection still waiting for its
  // head is closed (one whose head came meanwhile was closed by on_header).
  void evict() {
    if (entry_.waiting_since.load() == ConnectionEntry::kClaimed) close();
  }

  // Answers a request that broke a limit, then ends the connection.
  void refuse(unsigned status, std::string text) {
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(11);
    message->result(status);
    message->set(http::field::content_type, "text/plain; charset=utf-8");
    message->body() = std::move(text);
    message->keep_alive(false);
    message->prepare_payload();
    expire_after(server_.limits.write_timeout);
    http::async_write(
        stream_, *message,
        [self = shared_from_this(), message](beast::error_code, std::size_t) { self->close(); });
  }

 private:
  void read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    read_until(deadline, deadline);
  }
  // The head must be in by `head_deadline`, the whole request by `deadline`.
  void read_until(std::chrono::steady_clock::time_point head_deadline,
                  std::chrono::steady_clock::time_point deadline) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_limit));
    // The route's own limit is applied once the target is known (on_header).
    parser_->body_limit(std::max(server_.limits.body_limit, server_.limits.upload_body_limit));
    body_unread_ = false;
    body_taken_ = false;
    // One deadline covers the whole request, so a client that trickles bytes is cut off.
    deadline_ = deadline;
    expire_at(head_deadline);
    entry_.waiting_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  // Returns true when the error ended the connection.
  bool read_failed(beast::error_code ec) {
    if (!ec) return false;
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted) {
      close();
    } else if (ec == http::error::body_limit) {
      refuse(413, std::string(kBodyTooLarge));
    } else if (ec == http::error::header_limit) {
      refuse(431, "Request Header Fields Too Large");
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
      refuse(400, "Bad Request");
    } else {
      close();
    }
    return true;
  }

  // The headers are in: the layers (authentication, limits) run on them before any body
  // byte is read; a declared body over the limit has already failed the header read.
  void on_header(beast::error_code ec, std::size_t) {
    if (entry_.waiting_since.exchange(ConnectionEntry::kNotWaiting) == ConnectionEntry::kClaimed)
      return close();
    if (read_failed(ec)) return;
    expire_never();
    const auto& message = parser_->get();
    const std::size_t limit = is_upload_target(message.target()) ? server_.limits.upload_body_limit
                                                                 : server_.limits.body_limit;
    if (auto declared = parser_->content_length(); declared && *declared > limit) {
      return refuse(413, std::string(kBodyTooLarge));
    }
    parser_->body_limit(limit);
    body_limit_ = limit;
    auto request = fresh_request();
    request->method.assign(message.method_string());
    request->target.assign(message.target());
    for (const auto& field : message) request->headers.add_copy(field.name_string(), field.value());
    request->websocket_upgrade = beast::websocket::is_upgrade(message);
    request->peer = peer_;
    if (place_->reserved() && !server_.router->presents_credentials(*request)) {
      return refuse(503, std::string(kTooManyConnections));
    }
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    head_ = message.method() == http::verb::head;
    upgrade_request_.reset();  // a kept-alive connection's earlier request is no longer asked
    if (!parser_->is_done() && request->method == "POST" &&
        is_agent_message_path(request->path())) {
      take_buffered_body(*request);
    }
    if (parser_->is_done()) {
      if (request->websocket_upgrade) upgrade_request_ = parser_->release();
    } else {
      body_unread_ = true;
      // Weak on both: the request holds this, and neither may keep the other alive.
      request->read_body = [weak = weak_from_this(), weak_request = std::weak_ptr(request)](
                               std::function<void(std::optional<Response>)> then) {
        auto self = weak.lock();
        auto held = weak_request.lock();
        if (!self || !held) return;
        net::post(self->stream_.get_executor(), [self, held, then = std::move(then)]() mutable {
          self->read_body(held, std::move(then));
        });
      };
    }
    dispatch(request);
  }

  // An agent's message whose whole body came with its headers (the usual case) is taken from
  // the bytes already read, under the in-flight cap, and the request is answered on this
  // network thread (see answered_on_network_thread). Anything else is left to read_body.
  void take_buffered_body(Request& request) {
    auto length = parser_->content_length();
    if (!length || *length > body_limit_ || buffer_.size() < *length) return;
    const auto wanted = static_cast<std::size_t>(*length);
    if (!server_.reserve_body(wanted)) return;
    beast::error_code ec;
    while (!ec && !parser_->is_done() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (used == 0) break;
    }
    if (ec || !parser_->is_done()) {
      // Not expected with the whole body at hand; the bytes go back to the cap and the body
      // is read as any other (a parse error then fails that read).
      server_.inflight_body_bytes -= wanted;
      return;
    }
    reserved_ = wanted;
    request.body = std::move(parser_->get().body());
    body_taken_ = true;
    // Counted as read once a route asks for it, as a body still to read would be: a request
    // the layers refuse ends its connection after the reply, as it did.
    body_unread_ = true;
    // Asked for on this thread in the usual case; a layer that finishes the request on a
    // thread of its own asks from there, and the connection's state is then changed on its own
    // thread, ahead of the reply, with the departure watch that had to wait for it.
    request.read_body = [weak =
                             weak_from_this()](std::function<void(std::optional<Response>)> then) {
      if (auto self = weak.lock()) {
        if (self->on_own_thread()) {
          self->body_unread_ = false;
        } else {
          net::post(self->stream_.get_executor(), [self] {
            self->body_unread_ = false;
            self->watch_departure();
          });
        }
      }
      then(std::nullopt);
    };
  }

  // A route wants the body: it is read within the request's deadline and the in-flight cap.
  void read_body(std::shared_ptr<Request> request,
                 std::function<void(std::optional<Response>)> then) {
    auto length = parser_->content_length();
    std::size_t wanted = length ? static_cast<std::size_t>(*length) : body_limit_;
    if (!server_.reserve_body(wanted)) {
      return then(Response::text(503, std::string(kTooManyBytesInFlight)));
    }
    reserved_ = wanted;
    expire_at(deadline_);
    auto on_body = [self = shared_from_this(), request, then = std::move(then)](
                       beast::error_code ec, std::size_t) mutable {
      if (ec == http::error::body_limit) {
        return then(Response::text(413, std::string(kBodyTooLarge)));
      }
      if (ec) return self->close();
      self->expire_never();
      self->body_unread_ = false;
      request->body = std::move(self->parser_->get().body());
      self->watch_departure();
      self->server_.pool->post([then = std::move(then)] { then(std::nullopt); });
    };
    // A client that waits for "100 Continue" gets it now that its request was admitted.
    auto expect = parser_->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      auto proceed =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      http::async_write(stream_, *proceed,
                        [self = shared_from_this(), proceed, on_body = std::move(on_body)](
                            beast::error_code ec, std::size_t) mutable {
                          if (ec) return self->close();
                          http::async_read(self->stream_, self->buffer_, *self->parser_,
                                           std::move(on_body));
                        });
      return;
    }
    http::async_read(stream_, buffer_, *parser_, std::move(on_body));
  }

  // The reply's way back from whichever thread completes it; once, and only while the server
  // still writes replies.
  ReplySink make_sink(std::shared_ptr<Request> request) {
    auto used = std::make_shared<std::atomic<bool>>(false);
    return [weak = weak_from_this(), gate = server_.gate, request = std::move(request),
            used = std::move(used)](Response&& response) {
      if (used->exchange(true)) return;
      std::shared_ptr<Session> self;
      bool elsewhere = false;
      {
        std::lock_guard lock(gate->mutex);
        if (!gate->open) return;
        self = weak.lock();
        if (!self) return;
        if (!self->on_own_thread()) {
          if (self->take_elsewhere_write()) {
            elsewhere = true;
          } else {
            auto shared = std::make_shared<Response>(std::move(response));
            net::post(self->stream_.get_executor(), [self, shared] { self->complete(*shared); });
            return;
          }
        }
      }
      if (elsewhere) return self->write_from_elsewhere(response, gate);
      // Answered on the connection's own thread (the health check): written from here, as
      // the queued handler would have written it, without a trip through the queue.
      self->complete(response);
    };
  }

  // True on the connection's network thread, the one thread that runs its I/O context.
  bool on_own_thread() {
    const auto executor = stream_.get_executor();
    const auto* own = executor.target<net::io_context::executor_type>();
    return own != nullptr && own->running_in_this_thread();
  }

  // A request record for the next request: the one of the connection's last request answered
  // here when nothing else holds it any more (its fields emptied, the room of its header list
  // and of its target kept), otherwise a new one.
  std::shared_ptr<Request> fresh_request() {
    auto request = std::move(spare_request_);
    if (!request || request.use_count() != 1) return std::make_shared<Request>();
    // The last other holder (a deferred reply's sink) may have let go on the thread that
    // completed the reply: what it did with the record comes before what is done here.
    std::atomic_thread_fence(std::memory_order_acquire);
    Headers fields = std::move(request->headers);
    std::string target = std::move(request->target);
    fields.clear();
    target.clear();
    *request = Request{};
    request->headers = std::move(fields);
    request->target = std::move(target);
    return request;
  }

  void dispatch(std::shared_ptr<Request> request) {
    replied_ = false;
    deferred_pending_ = false;
    elsewhere_ready_.store(false, std::memory_order_relaxed);
    reply_sent_.store(false, std::memory_order_relaxed);
    // A request answered here is over before the client's departure could be watched: it
    // gets no departure signal (its token is never raised).
    if (answered_on_network_thread(*request)) {
      gone_ = std::stop_source(std::nostopstate);
      enter_counted();
      return answer_here(request);
    }
    enter();
    auto self = shared_from_this();
    gone_ = std::stop_source();
    request->client_gone = gone_.get_token();
    // An agent's message whose body came with its headers is answered here too; its reply
    // comes from elsewhere, so its connection is held in the gate and its departure watched.
    if (body_taken_) return answer_here(request);
    auto answer = [self, request] {
      ReplySink sink = self->make_sink(request);
      try {
        Response response = self->server_.router->handle(*request);
        if (response.deferred) {
          // Queued on the connection's thread before the sink can queue the reply.
          net::post(self->stream_.get_executor(), [self] { self->await_deferred_reply(); });
          return response.deferred(sink);
        }
        sink(std::move(response));
      } catch (const std::exception& e) {
        logger().error("handler failed", {{"error", e.what()}});
        sink(Response::text(500, "Internal Server Error"));
      }
    };
    server_.pool->post(std::move(answer));
  }

  // A request answered on this thread (the health check): a ready reply is written from here,
  // as the sink would write it, without making one; a deferred one gets its sink after all.
  void answer_here(const std::shared_ptr<Request>& request) {
    request->run_on_worker = [pool = server_.pool.get()](std::function<void()> job) {
      pool->post(std::move(job));
    };
    // The reply is made where it is kept, not moved into an empty one.
    bool failed = false;
    Response response = [&] {
      try {
        return server_.router->handle(*request);
      } catch (const std::exception& e) {
        failed = true;
        logger().error("handler failed", {{"error", e.what()}});
        return Response::text(500, "Internal Server Error");
      }
    }();
    if (!failed && response.deferred) {
      ReplySink sink;
      try {
        // Its reply comes from elsewhere: the connection is held in the gate until then.
        if (counted_) {
          leave();
          enter();
        }
        sink = make_sink(request);
        net::post(stream_.get_executor(),
                  [self = shared_from_this()] { self->await_deferred_reply(); });
        // Kept for the next request, which takes it once the reply's sink has let go of it:
        // the record is then emptied here rather than freed by the thread that completes the
        // reply.
        spare_request_ = request;
        return response.deferred(sink);
      } catch (const std::exception& e) {
        logger().error("handler failed", {{"error", e.what()}});
        if (sink) return sink(Response::text(500, "Internal Server Error"));
        response = Response::text(500, "Internal Server Error");
      }
    }
    if (!server_.gate->open.load()) return leave();
    complete(response);
    spare_request_ = request;
  }

  // On the connection's thread, once the request's reply is deferred: the departure watch
  // starts, and a request whose body is read may have its reply written by the thread that
  // completes it (write_from_elsewhere).
  void await_deferred_reply() {
    deferred_pending_ = true;
    watch_departure();
    if (!body_unread_ && !replied_) {
      // A kept-alive connection's reply that the completing thread sends whole may be left for
      // the departure watch to bring up to date: only while one is pending and no byte of a
      // next request was read already (the watch would not see it). The idle time-out after
      // it is then kept by the timer, which wakes no sooner than an idle time from now (the
      // reply is not out before now).
      const bool quiet = keep_alive_ && watching_ && buffer_.size() == 0;
      elsewhere_ =
          ElsewhereWrite{stream_.socket().native_handle(), keep_alive_, quiet, version_, head_};
      handback_.store(kOffered, std::memory_order_relaxed);
      if (quiet) {
        quiet_pending_ = true;
        wake_at(std::chrono::steady_clock::now() + server_.limits.idle_timeout);
      }
      elsewhere_ready_.store(true, std::memory_order_release);
    }
  }

  // The departure watch fired while the completing thread may still send the reply: true when
  // it fired first (the completing thread then posts what follows the reply), false when the
  // reply was sent quietly and the connection is to be brought up to date from here.
  bool watch_fired_first() {
    int offered = kOffered;
    return handback_.compare_exchange_strong(offered, kWatchFirst, std::memory_order_acq_rel) ||
           offered != kSentQuiet;
  }

  // On the connection's thread, after the completing thread sent the whole reply of a kept-alive
  // connection, left the gate and gave back the body's bytes: the next request is read, within the
  // idle time-out counted from the send, as after the connection's own write.
  void sent_quietly() {
    quiet_pending_ = false;
    in_gate_ = false;
    replied_ = true;
    if (watching_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    const std::chrono::steady_clock::time_point sent{
        std::chrono::steady_clock::duration(sent_at_.load(std::memory_order_relaxed))};
    read_until(sent + server_.limits.idle_timeout, sent + server_.limits.idle_timeout);
  }

  // The timer of a connection whose reply may have gone out quietly: once it has, the idle
  // time-out runs from its send (a connection idle past it is closed by the read it starts).
  void check_idle_after_quiet_send() {
    const auto now = std::chrono::steady_clock::now();
    if (handback_.load(std::memory_order_acquire) != kSentQuiet) {
      return wake_at(now + server_.limits.idle_timeout);
    }
    const std::chrono::steady_clock::time_point sent{
        std::chrono::steady_clock::duration(sent_at_.load(std::memory_order_relaxed))};
    if (now < sent + server_.limits.idle_timeout)
      return wake_at(sent + server_.limits.idle_timeout);
    sent_quietly();
  }

  // True once for a reply that the completing thread may write itself.
  bool take_elsewhere_write() {
    return elsewhere_ready_.exchange(false, std::memory_order_acq_rel);
  }

  // A deferred reply completed on another thread (a turn's) goes out from that thread in one
  // send when the socket takes it all, instead of waiting for this connection's network
  // thread to wake up and write it; the connection's own state (the gate, the departure
  // watch, the next read) is then brought up to date on its own network thread, as after its own
  // write. While the reply is pending nothing on the connection's thread reads, writes or closes
  // the socket, and the session is held by the caller. The head is written into the completing
  // thread's kept text and sent with the body where it lies, so that the body is not copied; what
  // the socket did not take is copied out and written on the connection's thread as any reply,
  // within the write time-out; a reply that is not plain goes there whole. The reply is the
  // sink's own argument, not moved once more for this.
  void write_from_elsewhere(Response& response,
                            const std::shared_ptr<ApiServer::Impl::Gate>& gate) {
    const ElsewhereWrite how = elsewhere_;
    thread_local std::string head_bytes;
    std::string rest;
    beast::error_code ec;
    const bool plain = !response.upgrade && !response.upgrade_events && !response.stream &&
                       plain_reply_head_into(head_bytes, response, how.version, how.keep_alive);
    if (plain) {
      // The route is done with the body: its bytes are free before the client can see the
      // reply and send its next request.
      release_body();
      reply_sent_.store(true, std::memory_order_release);
      const std::string_view body = how.head ? std::string_view() : response.body;
      std::size_t sent = 0;
      std::array<iovec, 2> parts{iovec{head_bytes.data(), head_bytes.size()},
                                 iovec{const_cast<char*>(body.data()), body.size()}};
      msghdr message{};
      message.msg_iov = parts.data();
      message.msg_iovlen = body.empty() ? 1 : 2;
      const ssize_t wrote = ::sendmsg(how.socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (wrote >= 0) {
        sent = static_cast<std::size_t>(wrote);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
      }
      if (!ec && sent < head_bytes.size() + body.size()) {
        if (sent < head_bytes.size()) {
          rest.reserve(head_bytes.size() - sent + body.size());
          rest.append(head_bytes, sent);
          rest.append(body);
        } else {
          rest.assign(body.substr(sent - head_bytes.size()));
        }
      }
      // A large head's room is not kept for the small ones that follow.
      if (head_bytes.capacity() > kKeptReplyBytes) std::string().swap(head_bytes);
    }
    if (plain && !ec && rest.empty() && how.quiet) return sent_whole(gate);
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    handback_.store(kPosted, std::memory_order_release);
    if (!plain) {
      auto shared = std::make_shared<Response>(std::move(response));
      net::post(stream_.get_executor(),
                [self = shared_from_this(), shared] { self->complete(*shared); });
      return;
    }
    net::post(stream_.get_executor(),
              [self = shared_from_this(), rest = std::move(rest), ec, how]() mutable {
                self->written_elsewhere(std::move(rest), ec, how.keep_alive);
              });
  }

  // The completing thread sent a kept-alive connection's whole reply: it leaves the gate and
  // gives back the body's bytes here, as the connection's own write would at its end, and does
  // not wake the network thread: the departure watch, which the client's next bytes or its
  // leaving wake, reads on from there (sent_quietly). Only a watch that fired before the reply
  // went out needs the post. The caller holds the session.
  void sent_whole(const std::shared_ptr<ApiServer::Impl::Gate>& gate) {
    std::shared_ptr<void> held;
    {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      if (auto entry = gate->waiting.extract(this)) {
        held = std::move(entry.mapped());
        gate_entry_ = std::move(entry);
      }
      if (gate->empty()) gate->drained.notify_all();
    }
    release_body();
    sent_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
    int offered = kOffered;
    if (handback_.compare_exchange_strong(offered, kSentQuiet, std::memory_order_acq_rel)) return;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->sent_quietly(); });
  }

  // On the connection's thread after write_from_elsewhere sent the reply but `rest`: what
  // complete() and the write's completion do, with the rest of the bytes written first.
  void written_elsewhere(std::string rest, beast::error_code ec, bool keep_alive) {
    replied_ = true;
    quiet_pending_ = false;
    if (watching_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    if (ec || rest.empty()) return after_write(ec, keep_alive);
    expire_after(server_.limits.write_timeout);
    reply_bytes_ = std::move(rest);
    net::async_write(stream_, net::buffer(reply_bytes_),
                     [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                       if (self->reply_bytes_.capacity() > kKeptReplyBytes)
                         std::string().swap(self->reply_bytes_);
                       self->after_write(ec, keep_alive);
                     });
  }

  void after_write(beast::error_code ec, bool keep_alive) {
    release_body();
    leave();
    if (ec || !keep_alive) return close();
    read(server_.limits.idle_timeout);
  }

  // While a deferred reply is pending and the request's body has been read, a client that
  // closes its side raises the request's `client_gone`. Bytes from the client (a pipelined
  // request) end the watch without raising it.
  void watch_departure() {
    if (!gone_.stop_possible() || !deferred_pending_ || body_unread_ || watching_ || replied_)
      return;
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone = gone_](
                                                            beast::error_code ec) mutable {
      self->watching_ = false;
      if (ec) return;  // cancelled: the reply is on its way
      // The reply was sent whole from the completing thread, which left bringing the
      // connection up to date to this watch: the client's next bytes (or its leaving) are
      // read from here.
      if (self->quiet_pending_ && !self->watch_fired_first()) return self->sent_quietly();
      // Written from another thread already: the request is over.
      if (self->reply_sent_.load(std::memory_order_acquire)) return;
      char byte = 0;
      const ssize_t got =
          ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        gone.request_stop();
      }
    });
  }

  void complete(Response& response) {
    replied_ = true;
    quiet_pending_ = false;
    elsewhere_ready_.store(false, std::memory_order_relaxed);
    if (watching_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    if (response.status == 101 && (response.upgrade || response.upgrade_events) &&
        upgrade_request_) {
      start_websocket(response);
      return leave();
    }
    if (response.stream && !head_) {
      start_stream(response);
      return leave();
    }
    write(response);
  }

  void write(const Response& response) {
    // A body left unread ends the connection after the reply: the next bytes are not a request.
    const bool keep_alive = keep_alive_ && !body_unread_;
    expire_after(server_.limits.write_timeout);
    release_body();
    if (plain_reply_bytes_into(reply_bytes_, response, version_, keep_alive, head_)) {
      // The same bytes as the message below, made in one text (the connection's, kept from
      // one reply to the next) and sent in one write.
      net::async_write(stream_, net::buffer(reply_bytes_),
                       [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                         // A large reply's room is not kept for the small ones that follow.
                         if (self->reply_bytes_.capacity() > kKeptReplyBytes)
                           std::string().swap(self->reply_bytes_);
                         self->after_write(ec, keep_alive);
                       });
      return;
    }
    auto message = std::make_shared<http::response<http::string_body>>(
        reply_message(response, version_, keep_alive, head_));
    http::async_write(
        stream_, *message,
        [self = shared_from_this(), message, keep_alive](beast::error_code ec, std::size_t) {
          self->release_body();
          self->leave();
          if (ec || !keep_alive) return self->close();
          self->read(self->server_.limits.idle_timeout);
        });
  }

  // The handler took the upgrade: the connection leaves this session for a WebSocket whose
  // handler runs on a thread of its own once the handshake is done.
  void start_websocket(Response& response) {
    hand_over();
    auto connection = std::make_shared<BeastWebSocket>(std::move(stream_));
    auto& threads = server_.websockets;
    if (response.upgrade_events) {
      // Served by events: no thread of its own, the place held as long as the connection.
      connection->serve_by_events();
      connection->hold(place_);
      connection->accept(std::move(*upgrade_request_), std::move(response.headers),
                         [connection, start = std::move(response.upgrade_events), &threads,
                          jobs = server_.websocket_jobs](beast::error_code ec) {
                           if (ec) return;
                           threads.track(connection);
                           start(connection, jobs);
                         });
      return;
    }
    WebSocketHandler handler = [place = place_, handler = std::move(response.upgrade)](
                                   std::shared_ptr<WebSocketConnection> socket,
                                   std::stop_token stop) { handler(std::move(socket), stop); };
    connection->accept(
        std::move(*upgrade_request_), std::move(response.headers),
        [connection, handler = std::move(handler), &threads](beast::error_code ec) mutable {
          // A failed handshake drops the handler, and what it holds, unrun.
          if (!ec) threads.launch(connection, std::move(handler));
        });
  }

  // The gate's entry of this connection is kept between its requests (without the reference
  // it holds while in the gate), so that each request does not make a new one.
  void enter() {
    std::shared_ptr<void> self = shared_from_this();
    std::lock_guard lock(server_.gate->mutex);
    if (gate_entry_) {
      gate_entry_.mapped() = std::move(self);
      auto inserted = server_.gate->waiting.insert(std::move(gate_entry_));
      if (!inserted.inserted) gate_entry_ = std::move(inserted.node);
    } else {
      server_.gate->waiting.emplace(this, std::move(self));
    }
    in_gate_ = true;
  }
  void enter_counted() {
    server_.gate->counted.fetch_add(1);
    in_gate_ = counted_ = true;
  }
  void leave() {
    if (!in_gate_) return;
    in_gate_ = false;
    if (std::exchange(counted_, false)) {
      auto& gate = *server_.gate;
      if (gate.counted.fetch_sub(1) == 1 && gate.draining.load()) {
        std::lock_guard lock(gate.mutex);
        gate.drained.notify_all();
      }
      return;
    }
    auto keep = shared_from_this();
    std::shared_ptr<void> held;
    {
      std::lock_guard lock(server_.gate->mutex);
      auto entry = server_.gate->waiting.extract(this);
      if (server_.gate->empty()) server_.gate->drained.notify_all();
      if (entry) {
        held = std::move(entry.mapped());
        gate_entry_ = std::move(entry);
      }
    }
  }
  // Gives the body's bytes back to the in-flight cap, once; also from the thread that
  // completes the reply, before its bytes go out.
  void release_body() {
    if (const std::size_t bytes = reserved_.exchange(0, std::memory_order_acq_rel))
      server_.inflight_body_bytes -= bytes;
  }

  // The reply's body is made while it is sent: the connection leaves this session for the
  // thread that writes it, and ends with the body.
  void start_stream(Response& response) {
    hand_over();
    response.stream = [place = place_, stream = std::move(response.stream)](
                          BodyStream& out, std::stop_token stop) { stream(out, stop); };
    server_.streams.launch(stream_.release_socket(), std::move(response), version_,
                           server_.limits.write_timeout);
  }

  void close() {
    entry_.waiting_since.store(ConnectionEntry::kNotWaiting);
    expire_never();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    release_body();
    leave();
  }

  // The time-out of the operation about to start (or running): the socket is closed once it
  // passes, and the operation ends with an error, as the stream's own time-outs would end it.
  // The timer is not set again for every request: it wakes at the earliest time-out it was
  // given and then looks at the current one, closing the socket if that has passed or waiting
  // on for it. Only a time-out earlier than the wake-up moves the timer.
  void expire_at(std::chrono::steady_clock::time_point when) {
    due_ = when;
    wake_at(when);
  }
  // The timer wakes at `when` at the latest; the deadline (due_) is not changed.
  void wake_at(std::chrono::steady_clock::time_point when) {
    if (handed_over_ || when >= wakes_) return;
    wakes_ = when;
    timer_.expires_at(when);  // a wait still pending ends as cancelled and is ignored
    timer_.async_wait([weak = weak_from_this(), when](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->on_timer(when);
    });
  }
  void expire_after(std::chrono::milliseconds timeout) {
    expire_at(std::chrono::steady_clock::now() + timeout);
  }
  void expire_never() { due_ = std::chrono::steady_clock::time_point::max(); }

  void on_timer(std::chrono::steady_clock::time_point when) {
    if (when != wakes_ || handed_over_) return;  // moved to an earlier time since
    wakes_ = std::chrono::steady_clock::time_point::max();
    if (quiet_pending_) return check_idle_after_quiet_send();
    if (due_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < due_) return expire_at(due_);
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // The connection leaves this session (a WebSocket, a streamed reply): its time-outs are
  // the new owner's from here on.
  void hand_over() {
    handed_over_ = true;
    due_ = wakes_ = std::chrono::steady_clock::time_point::max();
    timer_.cancel();
  }

  beast::tcp_stream stream_;
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point wakes_ = std::chrono::steady_clock::time_point::max();
  bool handed_over_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request<http::string_body>> upgrade_request_;
  ApiServer::Impl& server_;
  std::shared_ptr<ConnectionPlace> place_;
  ConnectionEntry entry_;
  std::list<ConnectionEntry*>::iterator where_;  // in the server's list once listed_
  bool listed_ = false;
  std::optional<PeerAddress> peer_;
  std::chrono::steady_clock::time_point deadline_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool head_ = false;
  bool body_unread_ = false;
  // The request's body was taken from the bytes read with its headers (take_buffered_body).
  bool body_taken_ = false;
  std::size_t body_limit_ = 0;  // the limit of the request being read
  bool in_gate_ = false;
  bool counted_ = false;  // in the gate by its count only
  std::atomic<std::size_t> reserved_{0};
  // The departure watch of the current request (none for a request answered here). A source
  // shares its state with its copies: it is not held behind a pointer of its own.
  std::stop_source gone_{std::nostopstate};
  bool deferred_pending_ = false;  // its reply is deferred and not yet written
  bool watching_ = false;          // a watch is pending on the socket
  bool replied_ = false;           // its reply arrived
  // What write_from_elsewhere needs of the request, kept on the connection's thread before it is
  // offered.
  struct ElsewhereWrite {
    int socket = -1;
    bool keep_alive = false;
    bool quiet = false;  // sent whole, it may be left to the departure watch (sent_whole)
    unsigned version = 11;
    bool head = false;
  };
  ElsewhereWrite elsewhere_;
  std::atomic<bool> elsewhere_ready_{false};  // its reply may be written by the completing thread
  std::atomic<bool> reply_sent_{false};       // its reply was written by the completing thread
  // Who brings the connection up to date after a reply the completing thread wrote: offered,
  // the departure watch fired first, the whole reply was sent and left to the watch (sent
  // quietly, at sent_at_ on the steady clock), or the completing thread posted it.
  enum Handback : int { kOffered, kWatchFirst, kSentQuiet, kPosted };
  std::atomic<int> handback_{kOffered};
  std::atomic<std::chrono::steady_clock::rep> sent_at_{0};
  bool quiet_pending_ = false;  // on the connection's thread: a quiet send may be left to the watch
  ApiServer::Impl::Gate::Waiting::node_type gate_entry_;
  std::string reply_bytes_;                 // the reply being written
  std::shared_ptr<Request> spare_request_;  // see fresh_request
};

}  // namespace

void ApiServer::Impl::accept() {
  net::io_context& home = context(accepted++ % (1 + more_io.size()));
  // A connection's handlers need no strand: its I/O context runs on one thread alone, which
  // keeps them in order.
  acceptor.async_accept(home.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (!running) return;
    if (!ec) {
      accept_backoff = std::chrono::milliseconds(0);
      auto session = std::make_shared<Session>(std::move(socket), *this);
      if (session->admitted()) {
        session->start();
      } else {
        session->refuse(503, std::string(kTooManyConnections));
      }
    } else if (descriptors_exhausted(ec)) {
      // Accepting again at once would fail the same way and spin: pause, longer each time,
      // until a connection or file is closed.
      if (accept_backoff.count() == 0) {
        logger().warn("accept failed: out of file descriptors; pausing new connections",
                      {{"error", ec.message()}});
      }
      accept_backoff = std::min(std::max(accept_backoff * 2, std::chrono::milliseconds(25)),
                                std::chrono::milliseconds(1000));
      accept_pause.expires_after(accept_backoff);
      accept_pause.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && running && acceptor.is_open()) accept();
      });
      return;
    } else if (ec != net::error::operation_aborted) {
      logger().warn("accept failed", {{"error", ec.message()}});
    }
    if (acceptor.is_open()) accept();
  });
}

bool ApiServer::Impl::make_room(const std::optional<AddressKey>& of) {
  std::lock_guard lock(table_mutex);
  while (true) {
    ConnectionEntry* longest = nullptr;
    std::int64_t since = 0;
    for (ConnectionEntry* entry : entries) {
      if (of && entry->address != *of) continue;
      const std::int64_t waiting = entry->waiting_since.load();
      if (waiting < 0 || (longest && waiting >= since)) continue;
      longest = entry;
      since = waiting;
    }
    if (!longest) return false;
    // A head that came since the look is no longer waiting: look again.
    if (longest->waiting_since.compare_exchange_strong(since, ConnectionEntry::kClaimed)) {
      net::post(longest->executor, [chosen = longest->session] {
        if (auto session = chosen.lock()) static_cast<Session*>(session.get())->evict();
      });
      return true;
    }
  }
}

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiServer::~ApiServer() {
  stop();
}

ApiOpResult<std::unique_ptr<ApiServer>> ApiServer::bind(const PeerAddress& address,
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
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(ApiOpError::io("cannot listen on " + address.ip_text() + ":" +
                                          std::to_string(address.port) + ": " + ec.message()));
  }
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

ListenAddress ApiServer::local_address() const {
  beast::error_code ec;
  return ListenAddress{to_peer(impl_->acceptor.local_endpoint(ec))};
}

void ApiServer::start(std::shared_ptr<const RequestHandler> router) {
  impl_->router = std::move(router);
  impl_->pool = std::make_unique<WorkerPool>(impl_->limits.worker_threads);
  impl_->connection_cap = cap_below_descriptor_limit(impl_->limits.max_connections);
  impl_->address_share = std::max<std::size_t>(
      1, std::min(impl_->limits.max_connections_per_address, impl_->connection_cap));
  impl_->running = true;
  const unsigned threads = std::max(1u, impl_->limits.io_threads);
  for (unsigned i = 1; i < threads; ++i) {
    impl_->more_io.push_back(std::make_unique<net::io_context>(1));
    // A context opens its event descriptors with its first socket. Opened now, they are there
    // when a connection is dealt to this thread while no descriptor is free (an accept then
    // fails and pauses instead of throwing out of the accept handler).
    (void)tcp::socket(*impl_->more_io.back());
  }
  for (unsigned i = 0; i < threads; ++i) {
    impl_->keep_running.push_back(net::make_work_guard(impl_->context(i)));
  }
  impl_->accept();
  for (unsigned i = 0; i < threads; ++i) {
    impl_->io_threads.emplace_back([this, i] { run_network_thread(impl_->context(i)); });
  }
}

std::size_t ApiServer::max_connections() const {
  return impl_->connection_cap;
}

void ApiServer::stop(const std::function<void()>& finish_work) {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->running.store(false);
  net::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_pause.cancel();
  });
  if (finish_work) finish_work();
  auto& gate = *impl_->gate;
  {
    // The replies that are complete now are written; work that is still running past the
    // drain time-out loses its connection.
    std::unique_lock lock(gate.mutex);
    gate.draining = true;
    gate.drained.wait_for(lock, impl_->limits.drain_timeout, [&] { return gate.empty(); });
    gate.open = false;
  }
  impl_->websockets.stop();
  // What the connections served by events still run is told to stop at once, as a thread's
  // handler is, and gets the drain time to end.
  (void)impl_->websocket_jobs->stop(std::chrono::milliseconds(0), impl_->limits.drain_timeout);
  impl_->streams.stop();
  if (impl_->pool) impl_->pool->stop();
  impl_->keep_running.clear();
  impl_->io.stop();
  for (auto& more : impl_->more_io) more->stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  // Connections that still wait go while the I/O context they belong to exists.
  std::unordered_map<const void*, std::shared_ptr<void>> left;
  {
    std::lock_guard lock(gate.mutex);
    left.swap(gate.waiting);
  }
  left.clear();
}

}  // namespace velmiros::api
