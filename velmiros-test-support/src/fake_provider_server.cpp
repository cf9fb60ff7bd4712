// The fake provider server: the loopback HTTP server that answers each request with the next
// scripted reply in its wire format.
#include "velmiros/test_support/fake_provider_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "velmiros/test_support/connection_threads.hpp"

namespace velmiros::test_support {

namespace {

// Runs a loopback HTTP server that answers each request with the next scripted reply, rendered in
// the format its path calls for. An acceptor thread polls the listening socket and starts one
// thread per connection; that thread reads a request, records it, takes a reply from the queue and
// writes it, again and again while the connection stays open. The mutex guards the queue and the
// recorded requests, and a condition variable tells waiting tests of arrivals. The atomic stop
// flag ends the loops and pauses; on shutdown it is set first, then the acceptor is joined, then
// the connection threads.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A carriage return is stripped at the end only, besides blanks and tabs on both sides.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// A code outside the list still gets a word, so the status line keeps its usual three parts.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 529:
      return "Overloaded";
    default:
      return "Status";
  }
}

// The pieces a body is written in: cut at the reply's offsets, each offset inside the body.
std::vector<std::string_view> cut_body(std::string_view body, const std::vector<std::size_t>& at) {
  // The pieces are views into `body`, which must outlive them. "abcdef" cut at {2, 2, 9, 4} gives
  // "ab", "cd", "ef": the repeated 2 and the 9 past the end are skipped. An empty body gives one
  // empty piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t offset : at) {
    if (offset <= start || offset >= body.size()) continue;
    pieces.push_back(body.substr(start, offset - start));
    start = offset;
  }
  pieces.push_back(body.substr(start));
  return pieces;
}

}  // namespace

// Both names are lowered before comparing, as HTTP header names ignore case. When a header is
// repeated, the first one wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

struct FakeProviderServer::State {
  int listen_fd = -1;
  std::uint16_t port = 0;
  // Atomic because the acceptor and the connection threads read it without taking the mutex.
  std::atomic<bool> stopping{false};
  // Set before the acceptor starts and unchanged afterwards, so the connection threads read it
  // without a lock.
  bool keep_alive = false;
  std::thread acceptor;

  // Guards `replies` and `requests`, which the connection threads and the test's own threads both
  // use.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::deque<ScriptedReply> replies;
  std::vector<ReceivedRequest> requests;
  // These threads use this State through a raw pointer, so they have to be joined before it is
  // destroyed.
  ConnectionThreads workers;

  void accept_loop();
  void serve(int fd);
  bool read_request(int fd, ReceivedRequest& request);
  // True when the connection may carry another request.
  bool answer(int fd, const ReceivedRequest& request, const ScriptedReply& reply);
  bool send_all(int fd, std::string_view bytes);
  // Sleeps in small steps; false when the server is shutting down.
  bool pause(std::chrono::milliseconds duration);
};

bool FakeProviderServer::State::send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE could end the whole test process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool FakeProviderServer::State::pause(std::chrono::milliseconds duration) {
  // The steady clock keeps the pause right when the system time is changed. With a zero duration
  // nothing sleeps, but the result still reports a shutdown.
  auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !stopping;
}

void FakeProviderServer::State::accept_loop() {
  while (!stopping) {
    // Joining on every turn keeps ended threads from piling up during a long test.
    workers.join_finished();
    pollfd waiting{listen_fd, POLLIN, 0};
    // The wait is bounded to 50 ms so that the loop looks at `stopping` even when no client
    // connects.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers.launch([this, fd] { serve(fd); });
  }
}

// Reads the head and a Content-Length body, with a receive time-out so that a client that
// never finishes its request cannot hold the server.
bool FakeProviderServer::State::read_request(int fd, ReceivedRequest& request) {
  // The five seconds bound each single recv, not the whole request. They also end a kept-alive
  // connection on which no further request comes.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string data;
  char buffer[8192];
  std::size_t head_end;
  // The search starts from the beginning each time because the blank line may be split between two
  // reads.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  // A view into `data`, which must not grow from here on; later bytes are appended to
  // `request.body` instead.
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t space = request_line.find(' ');
  // For "POST /v1/x?a=1 HTTP/1.1" the blanks are at 4 and 14, giving target "/v1/x?a=1", path
  // "/v1/x" and query "a=1". If the first search fails, the addition wraps to 0 and the check
  // below rejects the line.
  std::size_t second = request_line.find(' ', space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos) return false;
  request.method = std::string(request_line.substr(0, space));
  request.target = std::string(request_line.substr(space + 1, second - space - 1));
  std::size_t query = request.target.find('?');
  request.path = request.target.substr(0, query);
  request.query = query == std::string::npos ? "" : request.target.substr(query + 1);

  // A head without header lines has no line break, and the loop is then skipped.
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    std::size_t colon = line.find(':');
    // A line without a colon is passed over rather than failing the request.
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    at = end + 2;
  }

  std::size_t length = 0;
  if (auto text = request.header("Content-Length")) {
    try {
      // stoul throws on text that does not start with a number and on one out of range; either way
      // the request counts as unreadable and the connection is closed.
      length = std::stoul(*text);
    } catch (const std::exception&) {
      return false;
    }
  }
  // Skips the four bytes of the blank line. What came in the same reads as the head is already the
  // start of the body.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }

  request.json = nlohmann::json::parse(request.body, nullptr, false);
  // A body that is no JSON becomes null, so the later is_object checks are simply false; the raw
  // text stays in `body`.
  if (request.json.is_discarded()) request.json = nullptr;
  request.wire = wire_of_path(request.target);
  if (request.wire == ProviderWire::Gemini) {
    // Gemini asks for a stream by the method name in its path. The test uses `path`, since a query
    // such as "?alt=sse" would hide the suffix in `target`.
    request.streaming = request.path.ends_with(":streamGenerateContent");
  } else if (request.json.is_object()) {
    auto stream = request.json.find("stream");
    // Only a boolean true counts; a number or a string leaves the request non-streaming.
    request.streaming = stream != request.json.end() && stream->is_boolean() && stream->get<bool>();
  }
  return true;
}

bool FakeProviderServer::State::answer(int fd, const ReceivedRequest& request,
                                       const ScriptedReply& reply) {
  if (reply.delay.count() > 0 && !pause(reply.delay)) return false;

  // A refused request may have no wire at all, and its error body still needs some format.
  const ProviderWire wire = request.wire.value_or(ProviderWire::OpenAi);
  const bool success = reply.status >= 200 && reply.status < 300;
  std::string model = "fake-model";
  if (request.json.is_object() && request.json.contains("model") &&
      request.json["model"].is_string()) {
    model = request.json["model"].get<std::string>();
  }
  // OpenAI streams report usage only if the request asked for it in `stream_options`; for the
  // other wires it is always on.
  bool include_usage = wire != ProviderWire::OpenAi;
  if (request.json.is_object()) {
    auto options = request.json.find("stream_options");
    include_usage = include_usage || (options != request.json.end() && options->is_object() &&
                                      options->value("include_usage", false));
  }

  // A raw body is sent with a length and, unless the reply names a type, as JSON, even when the
  // request asked for a stream.
  const bool event_stream = success && request.streaming && !reply.raw_body;
  std::string body;
  // Tested first, so a raw body goes out verbatim with an error status too.
  if (reply.raw_body) {
    body = *reply.raw_body;
  } else if (!success) {
    body = render_error_body(wire, reply);
  } else if (request.streaming) {
    body = render_reply_sse(wire, reply, model, include_usage);
  } else {
    body = render_reply_json(wire, reply, model);
  }
  std::string content_type =
      reply.content_type.value_or(event_stream ? "text/event-stream" : "application/json");

  // Streams go out chunked, as providers send them; everything else with a length.
  const bool chunked = event_stream;
  // The connection is kept only after a rendered reply sent whole with its length. Chunked, cut,
  // split and raw replies each end it.
  const bool stays_open = keep_alive && !chunked && !reply.drop_after_bytes &&
                          reply.split_at.empty() && !reply.raw_body;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(reason_phrase(reply.status)) + "\r\n";
  head += "Content-Type: " + content_type + "\r\n";
  if (reply.retry_after) head += "Retry-After: " + *reply.retry_after + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n"
                  : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += stays_open ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return false;

  std::string_view remaining = body;
  // Cut before the splitting, so split offsets past the drop point fall away. The length in the
  // head still tells the full size.
  if (reply.drop_after_bytes) remaining = remaining.substr(0, *reply.drop_after_bytes);
  bool first = true;
  for (std::string_view piece : cut_body(remaining, reply.split_at)) {
    if (!first && !pause(reply.pause_between_pieces)) return false;
    first = false;
    // An empty chunk would be written with size 0, which ends a chunked body.
    if (piece.empty()) continue;
    if (chunked) {
      char size[32];
      // Chunk sizes are hexadecimal: a piece of 26 bytes is preceded by "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!send_all(fd, std::string(size) + std::string(piece) + "\r\n")) return false;
    } else if (!send_all(fd, piece)) {
      return false;
    }
  }
  if (reply.drop_after_bytes) {
    // Break off: reset rather than close cleanly so the client cannot mistake it for an end.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return false;
  }
  // The closing chunk is reached only by an undropped stream; a dropped one has returned above and
  // stays visibly unfinished.
  if (chunked) send_all(fd, "0\r\n\r\n");
  return stays_open;
}

namespace {

bool is_unplayed_service_path(std::string_view path) {
  // Comparing suffixes lets the base path vary, with or without a version prefix.
  return path.ends_with("/audio/transcriptions") || path.ends_with("/audio/speech") ||
         path.ends_with("/images/generations") || path.ends_with("/embeddings");
}

}  // namespace

void FakeProviderServer::State::serve(int fd) {
  // Without this the kernel may hold back a small piece until the previous one is acknowledged,
  // and pieces meant to arrive apart could merge.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  while (!stopping) {
    ReceivedRequest request;
    if (!read_request(fd, request)) break;
    // The fake plays no speech, image or embeddings service: such a request (a voice upload
    // heard through the configured provider, the memory text of a turn embedded where the
    // default model is served) is refused without taking a scripted reply or being counted.
    if (is_unplayed_service_path(request.path)) {
      if (!answer(fd, request,
                  ScriptedReply::of_error(404, "fake provider server: no such service")))
        break;
      continue;
    }
    ScriptedReply reply;
    {
      // Recording and popping happen under one lock, so requests on parallel connections are
      // matched to replies in the order they are recorded.
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (replies.empty()) {
        reply = ScriptedReply::of_error(500, "fake provider server: no scripted reply left");
      } else {
        reply = std::move(replies.front());
        replies.pop_front();
      }
    }
    // Sent before the answer, so a test can see the request while its reply is still being
    // delayed.
    arrived.notify_all();
    // An unknown path is recorded and has already used up a scripted reply, which the 404
    // replaces.
    if (!request.wire) {
      reply = ScriptedReply::of_error(404, "fake provider server: unknown path " + request.path);
    }
    if (!answer(fd, request, reply)) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

FakeProviderServer::FakeProviderServer(Connections connections)
    : state_(std::make_unique<State>()) {
  state_->keep_alive = connections == Connections::keep_alive;
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->listen_fd < 0) throw std::runtime_error("fake provider server: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so parallel tests do not collide; getsockname reads
  // the choice back.
  address.sin_port = 0;
  // The socket is closed here because the destructor does not run for an object whose constructor
  // throws.
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listen_fd, 64) != 0) {
    ::close(state_->listen_fd);
    throw std::runtime_error("fake provider server: cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  state_->port = ntohs(address.sin_port);
  // Started last, as the loop uses the socket and the settings made above. It holds a plain
  // pointer, which is valid because the destructor joins it before the state goes.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

FakeProviderServer::~FakeProviderServer() {
  // The flag comes first so that the loops end. The acceptor is joined before the socket is
  // closed, so it cannot poll a reused descriptor, and before join_all, so no thread is launched
  // after it. A worker waiting in recv may delay the last join until its time-out.
  state_->stopping = true;
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listen_fd);
  state_->workers.join_all();
}

std::size_t FakeProviderServer::connection_threads() const {
  // Counts ended threads too until the acceptor's next turn joins them.
  return state_->workers.held();
}

std::uint16_t FakeProviderServer::port() const {
  return state_->port;
}

std::string FakeProviderServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeProviderServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

std::size_t FakeProviderServer::pending_replies() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies.size();
}

std::vector<ReceivedRequest> FakeProviderServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FakeProviderServer::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // `count` is the total since the start, not the number of new arrivals, so the call returns at
  // once if it is already reached. False means the time ran out.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace velmiros::test_support
