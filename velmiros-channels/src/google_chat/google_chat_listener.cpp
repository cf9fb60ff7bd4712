// The Google Chat listener: accepts connections on the webhook port, reads the request line,
// the header lines and a body of the announced length by hand, answers every request read whole
// with one fixed empty 200, and then turns a message event into a message for the bridge.
#include "google_chat/google_chat_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/channels/types/inbound_http.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_channels::google_chat");
  return log;
}

constexpr std::string_view kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kMaxBodyBytes = 65536;
// Bounds of our own on what a caller may send before its body, on how long it may take, and on
// the connections served at once; past them the connection is closed without an answer.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr std::size_t kMaxConnections = 64;
constexpr auto kAcceptSlice = std::chrono::milliseconds(100);

// Reads a connection through one buffer, up to a deadline.
class RequestReader {
 public:
  RequestReader(int fd, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), deadline_(deadline) {}

  // One line with its line feed; at the end of the input what came before it (possibly
  // nothing). Nothing on a read error, the deadline, or a head past its bound.
  std::optional<std::string> line() {
    std::string out;
    while (true) {
      auto lf = buffer_.find('\n', at_);
      if (lf != std::string::npos) {
        out.append(buffer_, at_, lf + 1 - at_);
        at_ = lf + 1;
        break;
      }
      out.append(buffer_, at_);
      at_ = buffer_.size();
      if (head_bytes_ + out.size() > kMaxHeadBytes) return std::nullopt;
      auto got = fill();
      if (!got) return std::nullopt;
      if (*got == 0) break;
    }
    head_bytes_ += out.size();
    if (head_bytes_ > kMaxHeadBytes) return std::nullopt;
    return out;
  }

  // Exactly `count` bytes; nothing when the connection fails or ends before them.
  std::optional<std::string> exact(std::size_t count) {
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
      if (at_ == buffer_.size()) {
        auto got = fill();
        if (!got || *got == 0) return std::nullopt;
      }
      std::size_t take = std::min(count - out.size(), buffer_.size() - at_);
      out.append(buffer_, at_, take);
      at_ += take;
    }
    return out;
  }

 private:
  // Refills the buffer: the bytes read (0 at the end of the input), nothing on an error.
  std::optional<std::size_t> fill() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    buffer_.resize(kReadBufferBytes);
    ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (got < 0) return std::nullopt;
    buffer_.resize(static_cast<std::size_t>(got));
    at_ = 0;
    return static_cast<std::size_t>(got);
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::size_t head_bytes_ = 0;
};

struct ReadRequest {
  std::string authorization;
  std::string body;
};

// The request line (not looked at), the header lines and the body; nothing when the
// connection failed before the request was read whole.
std::optional<ReadRequest> read_request(RequestReader& reader) {
  if (!reader.line()) return std::nullopt;
  std::uint64_t length = 0;
  ReadRequest request;
  while (true) {
    auto line = reader.line();
    if (!line) return std::nullopt;
    std::string_view trimmed = text::trim_white_space(*line);
    if (trimmed.empty()) break;
    if (auto given = google_chat_content_length(trimmed)) length = *given;
    // The token Chat signs every event with: events are taken from Chat only.
    constexpr std::string_view kAuthorization = "authorization:";
    if (trimmed.size() > kAuthorization.size() &&
        text::to_ascii_lower(trimmed.substr(0, kAuthorization.size())) == kAuthorization) {
      request.authorization =
          std::string(text::trim_white_space(trimmed.substr(kAuthorization.size())));
    }
  }
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxBodyBytes));
  if (n > 0) {
    auto body = reader.exact(n);
    if (!body) return std::nullopt;
    request.body = std::move(*body);
  }
  return request;
}

bool admitted(GoogleChatRoute& route, const std::string& authorization) {
  JwtClaimRules rules;
  rules.issuers = {route.token_issuer};
  rules.audience = route.audience;
  auto claims = authorization.starts_with("Bearer ")
                    ? route.keys.verify(std::string_view(authorization).substr(7), rules)
                    : ChannelResult<nlohmann::json>(
                          std::unexpected(ChannelError::malformed("no bearer token")));
  if (!claims) logger().warn("Google Chat: event refused: " + claims.error().text());
  return claims.has_value();
}

void serve_connection(int fd, GoogleChatRoute& route) {
  RequestReader reader(fd, std::chrono::steady_clock::now() + kReadTimeout);
  auto request = read_request(reader);
  if (!request) return;
  if (!admitted(route, request->authorization)) {
    (void)send_all(fd, kRefusedAnswer);
    return;
  }
  // Answered before the body is looked at, whatever it holds.
  (void)send_all(fd, kOkAnswer);  // a failed answer is not retried: the event is still read
  nlohmann::json event = base::parse_json_or_discarded(request->body);
  if (event.is_discarded()) return;
  auto message = read_google_chat_event(event, route.space_ids);
  if (!message) return;
  if (!route.replays.first_sight(message->platform_message_id)) {
    logger().warn("Google Chat: repeated event dropped");
    return;
  }
  // Fails only when the stream is gone or the adapter stops: the message is no longer wanted.
  (void)route.stream->send(std::move(*message), base::kWaitForever, route.stop);
}

}  // namespace

std::optional<std::uint64_t> google_chat_content_length(std::string_view trimmed_line) {
  constexpr std::size_t kNameBytes = 15;  // "Content-Length:"
  if (trimmed_line.size() < kNameBytes) return std::nullopt;
  std::string_view name = trimmed_line.substr(0, kNameBytes);
  if (name != "Content-Length:" && name != "content-length:") return std::nullopt;
  std::string_view value = text::trim_white_space(trimmed_line.substr(kNameBytes));
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

void run_google_chat_listener(const std::string& host, std::uint16_t port,
                              const std::shared_ptr<GoogleChatRoute>& route, std::stop_token stop,
                              std::atomic<std::uint16_t>& bound_port) {
  auto listener = bind_tcp_listener(host, port);
  if (!listener) {
    logger().warn("Google Chat: failed to bind webhook on port " + std::to_string(port) + ": " +
                  listener.error().text());
    route->stream->close();
    return;
  }
  const bool v6 = host.find(':') != std::string::npos;
  logger().info("Google Chat webhook listener bound on " + (v6 ? "[" + host + "]" : host) + ":" +
                std::to_string(port));
  bound_port.store(listener->port);
  // The connections being served: the listener returns only once the last has ended, so that
  // none outlives the route and the stream it writes to.
  struct Active {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
  };
  auto active = std::make_shared<Active>();
  while (!stop.stop_requested()) {
    pollfd waiting{listener->fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(kAcceptSlice.count())) <= 0) continue;
    int client = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      logger().warn("Google Chat: accept error: " + std::string(std::strerror(errno)));
      continue;
    }
    {
      std::lock_guard lock(active->mutex);
      if (active->count >= kMaxConnections) {
        ::close(client);
        continue;
      }
      ++active->count;
    }
    std::thread([client, route, active] {
      try {
        serve_connection(client, *route);
      } catch (const std::exception& error) {
        // One request that fails to be served ends its connection, not the daemon.
        logger().warn(std::string("Google Chat: request failed: ") + error.what());
      }
      close_after_answer(client);
      std::lock_guard lock(active->mutex);
      if (--active->count == 0) active->idle.notify_all();
    }).detach();
  }
  ::close(listener->fd);
  {
    std::unique_lock lock(active->mutex);
    active->idle.wait(lock, [&] { return active->count == 0; });
  }
  logger().info("Google Chat adapter shutting down");
  route->stream->close();
}

}  // namespace velmiros::channels
