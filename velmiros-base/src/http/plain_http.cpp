// The plain client: requests to a plain http:// address sent on our own sockets instead of
// libcurl, which spent more time on a model call to a local provider than the provider did.
// Which requests it takes, their bytes on the wire (libcurl's, header for header), the kept
// connections per origin and the retry of a kept connection the peer had closed.
#include "plain_http.hpp"

#include "velmiros/base/log/log_batch.hpp"
#include "velmiros/text/ascii.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

namespace velmiros::base::plain {
namespace {

// libcurl's defaults that the plain client keeps: a connection idle longer than this is not
// used again, and a connect time-out of zero means this one.
constexpr auto kMaxIdle = std::chrono::seconds(118);
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(300);
constexpr std::uint16_t kHttpPort = 80;
// The largest body the plain client sends. libcurl reads the answer while it is still sending,
// and so gets an early answer from a peer that stopped reading a long body; the plain client
// sends first, which is the same only while the whole request goes into the socket's buffers at
// once. A request past kSentUnaided gets a send buffer of its own size first (which the kernel
// doubles, within `net.core.wmem_max`, 208 KiB by default), so that up to this size it is still
// queued whole, whatever the peer reads. A system prompt that lists a thousand agents is past
// 64 KiB.
constexpr std::size_t kMaxPlainBody = std::size_t{192} << 10;
// Up to this size the buffers as they are (ours and the peer's window) take a request at once.
constexpr std::size_t kSentUnaided = std::size_t{64} << 10;

// The request headers libcurl writes itself, or treats in ways of its own when a caller sets
// them: a request naming one goes to libcurl.
constexpr std::string_view kOwnHeaders[] = {
    "Host",       "Accept", "Accept-Encoding", "Content-Length", "Transfer-Encoding", "Expect",
    "Connection", "TE",     "Proxy-Connection"};

// The environment variables libcurl reads a proxy from: any of them set sends every request
// to libcurl.
constexpr std::string_view kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                                                "ALL_PROXY",  "no_proxy",   "NO_PROXY"};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number without a leading zero (or "0"), at most `max`.
std::optional<unsigned> decimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// A dotted IPv4 address of four decimal parts, the only host form libcurl leaves as written.
std::optional<std::uint32_t> ipv4(std::string_view host) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto value = decimal(host.substr(0, dot), 255);
    if (!value) return std::nullopt;
    address = (address << 8) | *value;
    host.remove_prefix(std::min(dot + 1, host.size()));
  }
  return host.empty() ? std::optional(htonl(address)) : std::nullopt;
}

// A path and query libcurl sends as written: no dot segments to remove, no fragment, and only
// characters it leaves alone.
bool plain_path(std::string_view path) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size() || std::isxdigit(static_cast<unsigned char>(path[i + 1])) == 0 ||
          std::isxdigit(static_cast<unsigned char>(path[i + 2])) == 0) {
        return false;
      }
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
    if (!letter && kAllowed.find(c) == std::string_view::npos) return false;
  }
  const std::string_view segments = path.substr(0, path.find('?'));
  return segments.find("/./") == std::string_view::npos &&
         segments.find("/../") == std::string_view::npos && !segments.ends_with("/.") &&
         !segments.ends_with("/..");
}

bool plain_headers(const std::vector<HttpHeader>& headers) {
  for (const auto& header : headers) {
    for (std::string_view own : kOwnHeaders) {
      if (text::iequals_ascii(header.name, own)) return false;
    }
    // An empty Content-Type, or a value of blanks only, is dropped by libcurl.
    if (header.value.empty() && text::iequals_ascii(header.name, "Content-Type")) return false;
    if (!header.value.empty() && text::trim_ascii_blanks(header.value).empty()) return false;
  }
  return true;
}

bool plain_method(const HttpRequest& request) {
  constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  return std::ranges::find(kMethods, request.method) != std::end(kMethods);
}

// What getenv finds of any of them, in one walk over the environment instead of one a name:
// an entry is set when it starts with the name and an equals sign. Only an entry that begins
// as one of the names does is looked at further.
bool proxy_in_environment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    switch (text[0]) {
      case 'h':
      case 'H':
      case 'a':
      case 'A':
      case 'n':
      case 'N':
        break;
      default:
        continue;
    }
    for (std::string_view name : kProxyVariables) {
      if (name.front() == text[0] && std::strncmp(text, name.data(), name.size()) == 0 &&
          text[name.size()] == '=') {
        return true;
      }
    }
  }
  return false;
}

constexpr std::string_view kScheme = "http://";

// What an http:// URL alone tells of its target: whether the plain client can take it, the
// address, the port and the length of the authority (the path follows it).
struct UrlTarget {
  std::string url;
  bool plain = false;
  std::uint32_t address = 0;  // in network order
  std::uint16_t port = 0;
  std::size_t authority_size = 0;
};

UrlTarget url_target(std::string_view url) {
  UrlTarget out;
  out.url = std::string(url);
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !plain_path(rest.substr(slash))) return out;
  const std::string_view authority = rest.substr(0, slash);
  const std::size_t colon = authority.find(':');
  auto address = ipv4(authority.substr(0, colon));
  if (!address) return out;
  std::uint16_t port = kHttpPort;
  if (colon != std::string_view::npos) {
    // An explicit ":80" is written out of the Host header by libcurl: left to it.
    auto given = decimal(authority.substr(colon + 1), 65535);
    if (!given || *given == 0 || *given == kHttpPort) return out;
    port = static_cast<std::uint16_t>(*given);
  }
  out.plain = true;
  out.address = *address;
  out.port = port;
  out.authority_size = authority.size();
  return out;
}

}  // namespace

std::optional<Target> target_of(const HttpRequest& request) {
  const std::string_view url = request.url;
  if (!url.starts_with(kScheme) || !request.resolve.empty() || request.max_redirects > 0 ||
      body_size(request) > kMaxPlainBody || !plain_method(request) ||
      !plain_headers(request.headers) || proxy_in_environment()) {
    return std::nullopt;
  }
  // The URL's part is kept for the last URL this thread sent to: a turn's model calls go to
  // one URL turn after turn. The environment is read for every request: it can change.
  thread_local UrlTarget kept;
  if (kept.url != url) kept = url_target(url);
  if (!kept.plain) return std::nullopt;
  Target target;
  target.address = kept.address;
  target.port = kept.port;
  target.origin = std::string(url.substr(kScheme.size(), kept.authority_size));
  target.path = url.substr(kScheme.size() + kept.authority_size);
  return target;
}

HttpErrorKind kind_of(int curl_code) {
  switch (curl_code) {
    case kUrlMalformat:
    case kUnsupportedProtocol:
      return HttpErrorKind::invalid_request;
    case kCouldntResolveHost:
    case kCouldntResolveProxy:
    case kCouldntConnect:
      return HttpErrorKind::connect;
    case kOperationTimedOut:
      return HttpErrorKind::timeout;
    default:
      return HttpErrorKind::transfer;
  }
}

std::string_view curl_text(int curl_code) {
  switch (curl_code) {
    case kWriteError:
      return "Failed writing received data to disk/application";
    case kOutOfMemory:
      return "Out of memory";
    case kBadContentEncoding:
      return "Unrecognized or bad HTTP Content or Transfer-Encoding";
    case 43:
      return "A libcurl function was given a bad argument";
    default:
      return "Unknown error";
  }
}

HttpError curl_error(int code, std::string message) {
  if (message.empty()) message = std::string(curl_text(code));
  return HttpError{kind_of(code), std::move(message), code};
}

HttpError cancelled_error() {
  return HttpError{HttpErrorKind::cancelled, "request cancelled", 0};
}

Waiter::Waiter(const HttpRequest& request, Clock::time_point start, int wake_fd)
    : request_(request), start_(start), wake_fd_(wake_fd) {
  if (request.timeout.count() > 0) deadline_ = start + request.timeout;
}

Waiter::Outcome Waiter::wait(int fd, short events, std::optional<Clock::time_point> sooner) {
  while (true) {
    if (request_.stop.stop_requested()) return Outcome::Stopped;
    std::optional<Clock::time_point> until = deadline_;
    if (sooner && (!until || *sooner < *until)) until = sooner;
    // Without an event descriptor a stop is seen at the next tick.
    int wait_ms = wake_fd_ >= 0 ? -1 : 1000;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      if (left.count() <= 0) return Outcome::TimedOut;
      wait_ms =
          static_cast<int>(std::min<long long>(left.count(), wait_ms < 0 ? 1'000'000 : wait_ms));
    }
    pollfd waits[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(waits, wake_fd_ >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) return Outcome::Ready;  // the next call reports the error
    if (ready > 0 && waits[0].revents != 0) return Outcome::Ready;
    if (ready > 0 && waits[1].revents != 0 && !request_.stop.stop_requested()) {
      std::uint64_t stale = 0;
      (void)::read(wake_fd_, &stale, sizeof stale);  // left by an earlier stop: not this one
    }
  }
}

long long Waiter::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
}

namespace {

// Kept connections per origin, as many as the libcurl path keeps (one per pooled handle).
class IdleConnections {
 public:
  static IdleConnections& shared() {
    static IdleConnections* pool = new IdleConnections();  // used until exit, never torn down
    return *pool;
  }
  struct Kept {
    int fd = -1;
    bool http10 = false;  // its last answer was HTTP/1.0: libcurl asks in HTTP/1.0 on it
  };
  // A kept connection to the origin the peer has not closed; fd -1 when there is none.
  Kept take(const std::string& origin) {
    while (true) {
      Idle idle;
      {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(origin);
        if (it == idle_.end() || it->second.idle.empty()) return {};
        idle = it->second.idle.back();
        it->second.idle.pop_back();
      }
      // A connection with bytes or a close waiting is dead, as libcurl judges it.
      pollfd check{idle.kept.fd, POLLIN, 0};
      if (Clock::now() - idle.since <= kMaxIdle && ::poll(&check, 1, 0) == 0) return idle.kept;
      ::close(idle.kept.fd);
    }
  }
  void give_back(const std::string& origin, Kept kept) {
    std::vector<Idle> dropped;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.contains(origin) && idle_.size() >= kOrigins) dropped = take_oldest_origin(idle_);
      auto& kept_here = idle_[origin];
      kept_here.last = Clock::now();
      if (kept_here.idle.size() < kPerOrigin) {
        kept_here.idle.push_back({kept, kept_here.last});
        kept.fd = -1;
      }
    }
    for (const Idle& idle : dropped) ::close(idle.kept.fd);
    if (kept.fd >= 0) ::close(kept.fd);
  }

 private:
  static constexpr std::size_t kOrigins = 64;
  static constexpr std::size_t kPerOrigin = 16;
  struct Idle {
    Kept kept;
    Clock::time_point since;
  };
  struct Origin {
    std::vector<Idle> idle;
    Clock::time_point last;  // of the last connection given back
  };
  std::mutex mutex_;
  std::map<std::string, Origin> idle_;
};

// This thread's event descriptor, written by a stop request to end a wait at once.
int wake_descriptor() {
  thread_local const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

// Wakes a wait of the thread that runs the request when its stop token is triggered.
struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);  // a full counter wakes the wait as well
  }
};

// The request line and headers as libcurl writes them for this request.
std::string request_head(const HttpRequest& request, const Target& target, bool http10) {
  bool has_type = false;
  for (const auto& header : request.headers) {
    has_type = has_type || text::iequals_ascii(header.name, "Content-Type");
  }
  const std::size_t body_bytes = body_size(request);
  const bool sized = request.method == "POST" || body_bytes != 0;
  char length[24];
  const std::string_view length_text(
      length, static_cast<std::size_t>(
                  std::to_chars(length, length + sizeof length, body_bytes).ptr - length));
  // The pieces in order, given once to be counted and once to be written: the head is made in
  // one step at its size.
  const auto pieces = [&](auto&& put) {
    put(request.method);
    put(" ");
    put(target.path);
    put(http10 ? " HTTP/1.0\r\nHost: " : " HTTP/1.1\r\nHost: ");
    put(target.origin);
    put("\r\nAccept: */*\r\nAccept-Encoding: deflate, gzip, br, zstd\r\n");
    for (const auto& header : request.headers) {
      put(header.name);
      if (header.value.empty()) {
        put(":\r\n");
      } else {
        put(": ");
        put(header.value);
        put("\r\n");
      }
    }
    if (sized) {
      put("Content-Length: ");
      put(length_text);
      put("\r\n");
      if (!has_type && request.label_form_body) {
        put("Content-Type: application/x-www-form-urlencoded\r\n");
      }
    }
    put("\r\n");
  };
  std::size_t size = 0;
  pieces([&](std::string_view piece) { size += piece.size(); });
  std::string head;
  head.resize_and_overwrite(size, [&](char* out, std::size_t) {
    pieces([&](std::string_view piece) {
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    });
    return size;
  });
  return head;
}

std::string address_text(const Target& target) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &target.address, text, sizeof text);
  return text;
}

// libcurl names the connect time-out when it is the limit that ran out, and the whole
// request's time-out otherwise.
HttpError connect_timeout_error(const Target& target, const Waiter& waiter,
                                Clock::time_point connect_deadline) {
  char text[160];
  const auto deadline = waiter.deadline();
  if (!deadline || connect_deadline <= *deadline) {
    std::snprintf(
        text, sizeof text, "Failed to connect to %s port %u after %lld ms: Timeout was reached",
        address_text(target).c_str(), static_cast<unsigned>(target.port), waiter.elapsed_ms());
  } else {
    std::snprintf(text, sizeof text, "Connection timed out after %lld milliseconds",
                  waiter.elapsed_ms());
  }
  return curl_error(kOperationTimedOut, text);
}

// Opens a connection; an error as libcurl gives it.
std::expected<int, HttpError> connect_to(const Target& target, Waiter& waiter,
                                         Clock::time_point start) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(curl_error(kCouldntConnect, std::strerror(errno)));
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // as libcurl sets it
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = target.address;
  address.sin_port = htons(target.port);
  int failure = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    failure = errno;
    if (failure == EINPROGRESS) {
      const auto limit = waiter.request().connect_timeout.count() > 0
                             ? std::chrono::milliseconds(waiter.request().connect_timeout)
                             : std::chrono::milliseconds(kDefaultConnectTimeout);
      switch (waiter.wait(fd, POLLOUT, start + limit)) {
        case Waiter::Outcome::Stopped:
          ::close(fd);
          return std::unexpected(cancelled_error());
        case Waiter::Outcome::TimedOut: {
          ::close(fd);
          return std::unexpected(connect_timeout_error(target, waiter, start + limit));
        }
        case Waiter::Outcome::Ready:
          break;
      }
      socklen_t length = sizeof failure;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
    }
  }
  if (failure != 0) {
    ::close(fd);
    char text[160];
    std::snprintf(text, sizeof text,
                  "Failed to connect to %s port %u after %lld ms: Couldn't connect to server",
                  address_text(target).c_str(), static_cast<unsigned>(target.port),
                  waiter.elapsed_ms());
    return std::unexpected(curl_error(kCouldntConnect, text));
  }
  return fd;
}

// Writes the head and body (the body's piece sent from where it lies, between the body's two
// parts); false with `error` set when the connection failed.
enum class Sent { Done, Failed, Ended };
Sent send_all(int fd, std::string_view head, const HttpRequest& request, Waiter& waiter,
              HttpError& error) {
  const std::string_view body = request.body;
  const std::size_t at = request.body_piece ? std::min(request.body_piece_at, body.size()) : 0;
  std::array<std::string_view, 4> parts = {
      head, body.substr(0, at),
      request.body_piece ? std::string_view(*request.body_piece) : std::string_view(),
      body.substr(at)};
  const std::size_t total = head.size() + body_size(request);
  if (total > kSentUnaided) {
    const int size = static_cast<int>(total);
    // Refused, the buffer stays as a shorter request has it.
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  std::size_t first = 0;  // the first part with bytes left to send
  while (true) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) break;
    std::array<iovec, 4> vectors{};
    std::size_t count = 0;
    for (std::size_t i = first; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      vectors[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        error = curl_error(kSendError, std::string("Send failure: ") + std::strerror(errno));
        return Sent::Failed;
      }
      switch (waiter.wait(fd, POLLOUT)) {
        case Waiter::Outcome::Stopped:
          error = cancelled_error();
          return Sent::Ended;
        case Waiter::Outcome::TimedOut: {
          char text[128];
          std::snprintf(text, sizeof text,
                        "Operation timed out after %lld milliseconds with 0 bytes received",
                        waiter.elapsed_ms());
          error = curl_error(kOperationTimedOut, text);
          return Sent::Ended;
        }
        case Waiter::Outcome::Ready:
          continue;
      }
    }
    auto done = static_cast<std::size_t>(sent);
    for (std::size_t i = first; i < parts.size() && done > 0; ++i) {
      const std::size_t from_part = std::min(done, parts[i].size());
      parts[i].remove_prefix(from_part);
      done -= from_part;
    }
  }
  return Sent::Done;
}

}  // namespace

std::expected<HttpResponse, HttpError> send(const HttpRequest& request, const Target& target) {
  // A request stopped before it starts is not sent, as with libcurl.
  if (request.stop.stop_requested()) {
    hand_over_thread_log_lines();
    return std::unexpected(cancelled_error());
  }
  const Clock::time_point start = Clock::now();
  const int wake = request.stop.stop_possible() ? wake_descriptor() : -1;
  std::optional<std::stop_callback<WakeOnStop>> on_stop;
  if (wake >= 0) on_stop.emplace(request.stop, WakeOnStop{wake});
  Waiter waiter(request, start, wake);

  auto exchange = [&]() -> std::expected<HttpResponse, HttpError> {
    bool told_sent = false;
    // A kept connection the peer closed meanwhile is tried once more on a new one, as
    // libcurl does when such a connection fails before any byte of the answer came back.
    for (int attempt = 0;; ++attempt) {
      IdleConnections::Kept kept;
      if (attempt == 0) kept = IdleConnections::shared().take(target.origin);
      int fd = kept.fd;
      const bool reused = fd >= 0;
      if (!reused) {
        auto opened = connect_to(target, waiter, start);
        if (!opened) return std::unexpected(std::move(opened.error()));
        fd = *opened;
      }
      HttpError error;
      const std::string head = request_head(request, target, kept.http10);
      const Sent sent = send_all(fd, head, request, waiter, error);
      if (sent != Sent::Done) {
        ::close(fd);
        if (sent == Sent::Failed && reused) continue;
        return std::unexpected(std::move(error));
      }
      if (request.on_sent && !std::exchange(told_sent, true)) request.on_sent();
      // Lines held back on this thread are handed over while the answer is awaited.
      hand_over_thread_log_lines();
      Answer answer = read_answer(fd, waiter);
      if (answer.nothing_received && reused) {
        ::close(fd);
        continue;
      }
      if (answer.reusable) {
        IdleConnections::shared().give_back(target.origin, {fd, answer.http10});
      } else {
        ::close(fd);
      }
      return std::move(answer.response);
    }
  };
  auto result = exchange();
  on_stop.reset();
  if (wake >= 0 && request.stop.stop_requested()) {
    std::uint64_t drained = 0;
    (void)::read(wake, &drained, sizeof drained);  // empty again for this thread's next wait
  }
  hand_over_thread_log_lines();
  return result;
}

}  // namespace velmiros::base::plain
