// The browser's proxy: one thread per connection, each reading one request head, asking the
// URL gate, and then relaying bytes both ways between the browser and the admitted server.
#include "velmiros/runtime/browser/page_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/web/url_safety.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::runtime::browser {
namespace {

using Clock = std::chrono::steady_clock;

// Function-local, so the logger is built on the first call instead of at program start. Connection
// threads may reach it together, and C++ guarantees that a static local is initialised once.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::browser");
  return log;
}

// A request head longer than this is refused: browsers send a few KiB.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// Counted per address, not per request: three addresses that give no reply can hold a request for
// about 30 seconds before the 502 answer.
constexpr auto kConnectDeadline = std::chrono::seconds(10);
// A relayed connection with no byte either way for this long is closed.
constexpr auto kIdleLimit = std::chrono::minutes(10);
// How often waits look at the stop request.
constexpr int kTickMs = 200;
// Connections open at once, at most; a page opening more waits for the browser to retry.
constexpr int kMaxConnections = 128;

// Owns one descriptor and closes it at scope end, so each early return in serve releases its
// sockets. A negative value means nothing is owned, which lets the -1 of connect_to be stored
// directly. Copying is deleted because two owners would close the same number twice, and by then
// it may belong to another connection.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loops because send may accept only part of the bytes. Returns false once the connection fails;
// some bytes may already have gone out by then, so callers give up on the connection and do not
// retry.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error. Without it SIGPIPE would
    // end the whole process by default.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The result of the send is ignored on purpose: each caller returns right after, and a browser
// that has left needs no answer.
void answer(int fd, int status, std::string_view reason, std::string_view body) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                   std::string(body));
}

// The head up to and including its blank line, and what came after it; none when the
// browser sent no complete head in time, sent too much, or the proxy stops.
std::optional<std::pair<std::string, std::string>> read_head(int fd, const std::stop_token& stop) {
  std::string data;
  const auto deadline = Clock::now() + kHeadDeadline;
  char chunk[4096];
  while (!stop.stop_requested() && Clock::now() < deadline) {
    // Waiting in ticks of 200 ms instead of for the full ten seconds lets the loop condition
    // notice a stop request or the deadline between waits.
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kTickMs);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::nullopt;
    data.append(chunk, static_cast<std::size_t>(got));
    // Searches the whole buffer again after each read, so a blank line split over two reads is
    // still found. Bytes past it were already taken from the socket and must be returned, or the
    // start of a request body would be lost.
    if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
      return std::pair{data.substr(0, end + 4), data.substr(end + 4)};
    }
    if (data.size() > kMaxHead) return std::nullopt;
  }
  return std::nullopt;
}

// A connection to one of the admitted addresses, none when every one failed in time.
int connect_to(const std::vector<std::string>& addresses, std::uint16_t port,
               const std::stop_token& stop) {
  for (const auto& address : addresses) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // Only numeric addresses are understood and no name is looked up here, so an entry that is
    // neither IPv4 nor IPv6 text is skipped. The family is set after a successful parse, and the
    // socket call below reads it back through storage.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    } else {
      continue;
    }
    // Non-blocking so that connect returns at once and the wait below can honour both the deadline
    // and a stop request.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    if (!connected && errno == EINPROGRESS) {
      const auto deadline = Clock::now() + kConnectDeadline;
      while (!stop.stop_requested() && Clock::now() < deadline) {
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, kTickMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        int error = 0;
        socklen_t size = sizeof error;
        // A socket turns writable when the connect has finished either way, so SO_ERROR has to be
        // read to tell success from, say, a refused connection.
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        break;
      }
    }
    if (connected) {
      // Writes block again (each side's writes wait for the other to read); reads poll.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// Bytes both ways until both sides ended, one failed, the line stayed idle too long, or the
// proxy stops. An end from one side is passed on as an end of writing to the other.
void relay(int client, int server, const std::stop_token& stop) {
  char buffer[64 * 1024];
  bool client_open = true;
  bool server_open = true;
  auto last = Clock::now();
  while ((client_open || server_open) && !stop.stop_requested() &&
         Clock::now() - last < kIdleLimit) {
    // A side that has ended is no longer asked for POLLIN: end of file stays readable, and poll
    // would return at once on each pass.
    pollfd waiting[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                         {server, static_cast<short>(server_open ? POLLIN : 0), 0}};
    const int ready = ::poll(waiting, 2, kTickMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      // Hangups and errors are also taken to recv, which then reports them as an end or a failure.
      if (!(waiting[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = side == 0 ? client : server;
      const int to = side == 0 ? server : client;
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // An error ends both directions at once, while an orderly end (0) closes just one: a
        // browser that has finished sending can still receive the rest of the answer.
        if (got < 0) return;
        (side == 0 ? client_open : server_open) = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (!send_all(to, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
      // Traffic in either direction restarts the idle limit, so a long download survives although
      // the browser sends nothing.
      last = Clock::now();
    }
  }
}

// Host and port of an authority ("host", "host:port", "[v6]:port"), userinfo dropped.
std::optional<std::pair<std::string, std::uint16_t>> split_authority(std::string_view authority,
                                                                     std::uint16_t default_port) {
  // The last '@' counts, so "user:pw@host:8080" leaves "host:8080" and the colon in the userinfo
  // is not taken for the port separator.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    // The brackets keep the colons of an IPv6 address apart from the port: "[::1]:443" gives host
    // "::1" without brackets, the form inet_pton needs, and port 443. Text after the bracket that
    // does not start with ':' is refused.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  std::uint32_t port = default_port;
  if (!port_text.empty()) {
    // Five digits at most keep the sum at 99999 or below, so it cannot overflow; the range check
    // below then rejects values such as 70000. An empty port, as in "host:", keeps the default.
    if (port_text.size() > 5) return std::nullopt;
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

// Header names the proxy answers for itself rather than passing on.
bool hop_by_hop(std::string_view name) {
  for (std::string_view own :
       {"connection", "proxy-connection", "proxy-authorization", "keep-alive"}) {
    if (text::iequals_ascii(name, own)) return true;
  }
  return false;
}

}  // namespace

// Turns a head into where to connect, the URL for the gate and, for plain requests, the head to
// send on. A CONNECT leaves forwarded unset, since serve relays the tunnel's bytes as they come.
// The failures here become a 400 answer in serve.
BrowserResult<PageProxy::Target> PageProxy::read_request_head(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos)
    return std::unexpected(BrowserError::invalid_input(std::string("no request line")));
  const std::string_view line = head.substr(0, line_end);
  const auto first = line.find(' ');
  // When the first space is missing, second takes over npos, so the one check below covers a
  // missing method separator and a missing version separator.
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos)
    return std::unexpected(BrowserError::invalid_input(std::string("bad request line")));
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  Target out;
  if (method == "CONNECT") {
    // Default port 0 fails the range check in split_authority, which makes the port mandatory:
    // "a.example:443" is accepted, "a.example" is refused.
    auto authority = split_authority(target, 0);
    if (!authority)
      return std::unexpected(BrowserError::invalid_input(std::string("bad CONNECT target")));
    out.host = authority->first;
    out.port = authority->second;
    out.tunnel = true;
    // The gate reads hosts and ports; the scheme only has to be one it takes.
    out.url = "https://" + std::string(target) + "/";
    return out;
  }
  constexpr std::string_view kHttp = "http://";
  if (!target.starts_with(kHttp))
    return std::unexpected(BrowserError::invalid_input(std::string("not an absolute http URL")));
  const std::string_view rest = target.substr(kHttp.size());
  const auto path_at = rest.find_first_of("/?");
  auto authority = split_authority(rest.substr(0, path_at), 80);
  if (!authority)
    return std::unexpected(BrowserError::invalid_input(std::string("bad URL authority")));
  out.host = authority->first;
  out.port = authority->second;
  out.url = std::string(target);
  std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (path.front() == '?') path.insert(0, "/");
  out.forwarded = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
  // Each request gets a connection of its own to its server, closed after the answer.
  std::string_view headers = head.substr(line_end + 2);
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    const std::string_view header = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    if (header.empty()) break;
    const auto colon = header.find(':');
    if (colon != std::string_view::npos && hop_by_hop(header.substr(0, colon))) continue;
    out.forwarded.append(header).append("\r\n");
  }
  // Replaces the browser's own Connection header, dropped above. The relay does not parse what it
  // copies, so a second request on the same connection would go to this server whatever host it
  // named; asking for a close makes the next request arrive on a new connection.
  out.forwarded += "Connection: close\r\n\r\n";
  return out;
}

BrowserResult<std::unique_ptr<PageProxy>> PageProxy::start(std::vector<std::string> allowed_hosts) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(BrowserError::io("Browser proxy could not be set up: " +
                                            std::string(std::strerror(errno))));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname writes it back
  // into address for the constructor. Loopback keeps the listener reachable from this machine
  // only.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Copied before close, which may overwrite errno.
    const std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected(BrowserError::io("Browser proxy could not be set up: " + error));
  }
  return std::unique_ptr<PageProxy>(
      new PageProxy(fd, ntohs(address.sin_port), std::move(allowed_hosts)));
}

PageProxy::PageProxy(int listener, std::uint16_t port, std::vector<std::string> allowed_hosts)
    : listener_(listener), port_(port), allowed_hosts_(std::move(allowed_hosts)) {
  // Started in the body, after the member initialisers, because the new thread reads listener_ and
  // stop_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

PageProxy::~PageProxy() {
  // The order matters: the stop request ends the loops, the join guarantees that the acceptor adds
  // no further connection, and only then is the listener it polls closed. The last wait covers the
  // detached connection threads, which still use this object.
  stop_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::unique_lock lock(open_mutex_);
  none_open_.wait(lock, [&] { return open_connections_ == 0; });
}

std::vector<std::string> PageProxy::browser_arguments() const {
  // Chromium sends loopback addresses around a proxy by default; "<-loopback>" removes that
  // exception so these requests reach the gate too.
  return {"--proxy-server=http://127.0.0.1:" + std::to_string(port_),
          "--proxy-bypass-list=<-loopback>"};
}

void PageProxy::accept_loop() {
  // Linux allows thread names of 15 characters plus the terminator; this one has exactly 15, and a
  // longer one would be refused.
  pthread_setname_np(pthread_self(), "velmiros-bproxy");
  const auto stop = stop_.get_token();
  while (!stop.stop_requested()) {
    pollfd waiting{listener_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kTickMs);
    if (ready <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(open_mutex_);
      if (open_connections_ >= kMaxConnections) {
        ::close(client);
        continue;
      }
      // Counted before the thread exists, so the destructor cannot see zero while a connection is
      // about to start.
      ++open_connections_;
    }
    std::thread([this, client] {
      serve(client);
      // By now serve has returned and closed its sockets. Notifying under the lock keeps the
      // destructor from finishing, and destroying the condition variable, while it is being used.
      std::lock_guard lock(open_mutex_);
      if (--open_connections_ == 0) none_open_.notify_all();
    }).detach();
  }
}

void PageProxy::serve(int client_fd) {
  const Fd client(client_fd);
  const auto stop = stop_.get_token();
  auto head = read_head(client.get(), stop);
  if (!head) return;
  auto target = read_request_head(head->first);
  if (!target) {
    answer(client.get(), 400, "Bad Request", target.error().text());
    return;
  }
  auto admitted = web::check_url_ssrf(target->url, allowed_hosts_);
  if (!admitted) {
    // The reason names the host; the URL itself may carry credentials and stays out of the log.
    logger().info("Browser request blocked", {{"reason", admitted.error().text()}});
    answer(client.get(), 403, "Forbidden", admitted.error().text());
    return;
  }
  // Connects to the addresses the gate has checked instead of resolving the name again, since a
  // second lookup could give a different answer.
  std::vector<std::string> addresses = admitted->addresses;
  if (addresses.empty()) addresses.push_back(target->host);  // an address literal
  const Fd server(connect_to(addresses, target->port, stop));
  if (server.get() < 0) {
    answer(client.get(), 502, "Bad Gateway", "could not connect to " + target->host);
    return;
  }
  if (target->tunnel) {
    if (!send_all(client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
  } else if (!send_all(server.get(), target->forwarded)) {
    return;
  }
  // Bytes that arrived with the head, such as the start of a POST body, are no longer in the
  // socket, so relay would not see them. They go out after the forwarded head to keep the order of
  // the stream.
  if (!head->second.empty() && !send_all(server.get(), head->second)) return;
  relay(client.get(), server.get(), stop);
}

}  // namespace velmiros::runtime::browser
