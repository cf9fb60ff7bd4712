// The adapters' inbound HTTP listener.
#include "velmiros/channels/types/inbound_http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "velmiros/channels/types/adapter_http.hpp"

namespace velmiros::channels {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void respond(int fd, const InboundResponse& response) {
  std::string text = "HTTP/1.1 " + status_with_reason(response.status) + "\r\n";
  if (!response.content_type.empty()) text += "Content-Type: " + response.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) +
          "\r\nConnection: close\r\n\r\n" + response.body;
  // The peer that stopped reading has gone; the connection is closed next.
  (void)send_all(fd, text);
}

InboundResponse plain(int status, std::string body) {
  return InboundResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

// Reads more bytes into `data`; false on a closed connection, an error or the deadline.
bool read_more(int fd, std::string& data, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd waiting{fd, POLLIN, 0};
  int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char buffer[16384];
  ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  data.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// Reads one request; the error answer when it cannot be read or is refused, none when the
// connection is simply gone.
std::expected<InboundRequest, std::optional<InboundResponse>> read_request(
    int fd, const InboundLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.read_timeout;
  std::string data;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > limits.max_head_bytes) {
      return std::unexpected(plain(431, "Request header fields too large"));
    }
    if (!read_more(fd, data, deadline)) {
      if (data.empty()) return std::unexpected(std::nullopt);
      return std::unexpected(plain(400, "Failed to read the request"));
    }
  }
  InboundRequest request;
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first = request_line.find(' ');
  auto second = request_line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return std::unexpected(plain(400, "Malformed request line"));
  }
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(plain(400, "Malformed header"));
    request.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                 std::string(trim_blanks(line.substr(colon + 1))));
  }
  if (auto coding = request.header("transfer-encoding"); coding && !coding->empty()) {
    return std::unexpected(plain(411, "A Content-Length is required"));
  }
  std::size_t length = 0;
  if (auto given = request.header("content-length")) {
    auto parsed = parse_i64(*given);
    if (!parsed || *parsed < 0) return std::unexpected(plain(400, "Invalid Content-Length"));
    if (static_cast<std::uint64_t>(*parsed) > limits.max_body_bytes) {
      return std::unexpected(plain(413, "Payload Too Large"));
    }
    length = static_cast<std::size_t>(*parsed);
  }
  request.body = data.substr(head_end + 4);
  if (request.body.size() < length) {
    if (auto expect = request.header("expect"); expect && lower(*expect) == "100-continue") {
      // A peer that misses this sends its body anyway or times out.
      (void)send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  while (request.body.size() < length) {
    if (!read_more(fd, request.body, deadline)) {
      return std::unexpected(plain(400, "Failed to read the request body"));
    }
  }
  request.body.resize(length);
  return request;
}

}  // namespace

std::optional<std::string> InboundRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::string InboundRequest::path() const {
  return target.substr(0, target.find('?'));
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Ends a connection after its answer. A client still sending a body the answer refused would
// have its unread bytes met by a reset, which can throw away the answer before it is read; the
// rest it sends is read and dropped until it closes, for a short while at most.
void close_after_answer(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(fd);
}

ChannelResult<BoundListener> bind_tcp_listener(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(ChannelError::config(::gai_strerror(rc)));
  }
  std::string error = "no usable address";
  for (addrinfo* at = found; at; at = at->ai_next) {
    int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    std::uint16_t actual = bound.ss_family == AF_INET6
                               ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    return BoundListener{fd, actual};
  }
  ::freeaddrinfo(found);
  return std::unexpected(ChannelError::config(std::move(error)));
}

ChannelResult<std::unique_ptr<InboundHttpServer>> InboundHttpServer::bind(const std::string& host,
                                                                          std::uint16_t port,
                                                                          InboundLimits limits) {
  auto bound = bind_tcp_listener(host, port);
  if (!bound) return std::unexpected(bound.error());
  return std::unique_ptr<InboundHttpServer>(new InboundHttpServer(bound->fd, bound->port, limits));
}

InboundHttpServer::~InboundHttpServer() {
  if (fd_ >= 0) ::close(fd_);
}

void InboundHttpServer::serve(const InboundHandler& handler, std::stop_token stop) {
  struct Active {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
  };
  auto active = std::make_shared<Active>();
  while (!stop.stop_requested()) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(active->mutex);
      if (active->count >= limits_.max_connections) {
        respond(client, plain(503, "Too many connections"));
        ::close(client);
        continue;
      }
      active->count++;
    }
    std::thread([client, active, &handler, limits = limits_] {
      auto request = read_request(client, limits);
      if (request) {
        InboundResponse response;
        try {
          response = handler(*request);
        } catch (const std::exception&) {
          response = plain(500, "Internal Server Error");
        }
        respond(client, response);
      } else if (request.error()) {
        respond(client, *request.error());
      }
      close_after_answer(client);
      std::lock_guard lock(active->mutex);
      if (--active->count == 0) active->idle.notify_all();
    }).detach();
  }
  ::close(fd_);
  fd_ = -1;
  std::unique_lock lock(active->mutex);
  active->idle.wait(lock, [&] { return active->count == 0; });
}

}  // namespace velmiros::channels
