// The WhatsApp Web QR login routes and their minimal exchange with the gateway.
#include "velmiros/api/channels/whatsapp_qr_routes.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;
using GatewayClock = std::chrono::steady_clock;

// With `replace`, bytes that are not UTF-8 become the replacement character. The default handler
// would throw instead, and messages here can carry system error texts.
Response qr_reply(const Json& body) {
  return Response::json(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Clamped at zero because poll takes a negative timeout as "wait forever". Part milliseconds are
// cut off: 1.7 ms left gives 1, and 5 ms past the deadline gives 0, which makes poll return at
// once.
int millis_left(GatewayClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - GatewayClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// A connected socket, or the error text.
std::expected<int, std::string> connect_to(const std::string& host, std::uint16_t port,
                                           GatewayClock::time_point deadline) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are asked for; the loop below tries them in the order given.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo returns its own error codes, hence gai_strerror and not strerror. After a failure
  // there is no list to free.
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  // Reported as it is when the list is empty. Otherwise each failed attempt overwrites it, so the
  // caller gets the last address's error.
  std::string error = "no address";
  for (addrinfo* at = found; at; at = at->ai_next) {
    // Non-blocking, so that connect returns at once and the wait can be bounded by poll. The
    // socket stays so for send_all and read_all. SOCK_CLOEXEC keeps it from leaking into programs
    // the daemon starts.
    int fd =
        ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, at->ai_addr, at->ai_addrlen);
    // EINPROGRESS is the normal result of a non-blocking connect, not a failure. The addresses
    // share one deadline, so a slow one leaves less time for the next.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      rc = ::poll(&waiting, 1, millis_left(deadline));
      // Writable means the attempt has ended, not that it succeeded; SO_ERROR tells which.
      if (rc == 1) {
        int so_error = 0;
        socklen_t size = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &size);
        rc = so_error == 0 ? 0 : -1;
        // Put into errno so that the strerror below reports this failure just like one from
        // connect itself.
        errno = so_error;
      } else {
        // A poll that ran out and one that failed are both reported as a timeout.
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(found);
      // The caller owns the descriptor from here and has to close it.
      return fd;
    }
    // The text is taken before close, which may overwrite errno.
    error = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(error);
}

}  // namespace

// An empty result is the routes' sign that no gateway is configured. Trailing slashes are dropped
// so that appending "/login/start" does not double them.
std::string whatsapp_gateway_url() {
  auto value = base::process_env().get("WHATSAPP_WEB_GATEWAY_URL");
  if (!value || !text::is_valid_utf8(*value)) return {};
  std::string url = *value;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

namespace {

struct GatewayAddress {
  std::string host;
  // Kept whenever the URL gives no usable port.
  std::uint16_t port = 3009;
  std::string path;
};

// The host, port (3009 when none or an invalid one is written) and path of the gateway URL.
GatewayAddress gateway_address(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  // Cut at the first slash, so a query stays with the path:
  // "gateway:3010/login/status?session_id=x" gives path "/login/status?session_id=x". With no
  // slash the whole rest is the authority and the path is "/".
  auto slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  GatewayAddress address;
  address.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  address.host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    // The host is cut at the colon even when the port turns out invalid: "gateway:abc" gives host
    // "gateway" and port 3009.
    address.host = authority.substr(0, colon);
    std::string_view port_text = std::string_view(authority).substr(colon + 1);
    // One plus sign is tolerated: "+3010" is 3010, while "++3010" still starts with a sign and is
    // refused below.
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    auto parsed = channels::parse_i64(port_text);
    // The sign tests refuse "-0", whose value alone would be within range. 65536 is out of range
    // and leaves the port at 3009.
    if (!port_text.empty() && port_text.front() != '-' && port_text.front() != '+' && parsed &&
        *parsed >= 0 && *parsed <= 65535) {
      address.port = static_cast<std::uint16_t>(*parsed);
    }
  }
  return address;
}

std::expected<void, std::string> send_all(int fd, std::string_view pending,
                                          GatewayClock::time_point deadline) {
  // send may take less than it is offered: if 100 of 150 bytes go out, the next round offers the
  // last 50. The deadline covers the whole request and does not start anew with each piece.
  while (!pending.empty()) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, millis_left(deadline)) != 1) {
      return std::unexpected(std::string("Write failed: timed out"));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the daemon.
    ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      std::string error = sent == 0 ? "no progress" : std::strerror(errno);
      return std::unexpected("Write failed: " + error);
    }
    pending.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Everything the gateway sends until it closes, up to 4 MiB.
std::expected<std::string, std::string> read_all(int fd, GatewayClock::time_point deadline) {
  std::string answer;
  constexpr std::size_t kMaxAnswer = 4 << 20;
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, millis_left(deadline));
    if (ready != 1) return std::unexpected(std::string("Read failed: timed out"));
    char buffer[16384];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // The peer's close marks the end of the answer. That works because gateway_exchange asks for
    // "Connection: close"; Content-Length is not looked at.
    if (got == 0) break;
    if (got < 0) {
      // A false wake-up or a signal is no failure. The loop returns to poll, so the deadline still
      // bounds it.
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected("Read failed: " + std::string(std::strerror(errno)));
    }
    answer.append(buffer, static_cast<std::size_t>(got));
    // Tested after appending, so the text can pass the limit by up to one buffer (16 KiB) before
    // it is refused. Exactly 4 MiB is still accepted.
    if (answer.size() > kMaxAnswer) {
      return std::unexpected(std::string("Read failed: answer too large"));
    }
  }
  return answer;
}

}  // namespace

std::expected<Json, ApiOpError> gateway_exchange(std::string_view method, std::string_view url,
                                                 std::chrono::milliseconds timeout) {
  // One deadline, fixed here, is shared by connecting, sending and reading, so time spent on one
  // step is taken from the next.
  const auto deadline = GatewayClock::now() + timeout;
  const GatewayAddress address = gateway_address(url);
  auto fd = connect_to(address.host, address.port, deadline);
  if (!fd) return std::unexpected(ApiOpError::peer("Connect failed: " + fd.error()));
  const std::string host_line =
      "Host: " + address.host + ":" + std::to_string(address.port) + "\r\n";
  // "POST" sends the fixed body {}, whose length, 2, is written out in the header; change them
  // together. Another method name is sent as GET.
  std::string request = method == "POST" ? "POST " + address.path + " HTTP/1.1\r\n" + host_line +
                                               "Content-Type: application/json\r\nContent-Length: "
                                               "2\r\nConnection: close\r\n\r\n{}"
                                         : "GET " + address.path + " HTTP/1.1\r\n" + host_line +
                                               "Connection: close\r\n\r\n";
  auto sent = send_all(*fd, request, deadline);
  // Nothing is read after a failed send; the empty value merely fills the place, and `sent` is
  // tested first below. Both results are judged after the close, so the socket is released on each
  // path.
  auto read = sent ? read_all(*fd, deadline) : std::expected<std::string, std::string>();
  ::close(*fd);
  if (!sent) return std::unexpected(ApiOpError::peer(std::move(sent.error())));
  if (!read) return std::unexpected(ApiOpError::peer(std::move(read.error())));
  // Made valid UTF-8 first, because the JSON parser rejects bad bytes and one of them would lose
  // the whole answer.
  const std::string answer = text::to_valid_utf8(*read);
  // The first blank line ends the headers. They are dropped unread, status line included, so
  // callers have to judge the answer by its JSON members.
  auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) {
    return std::unexpected(ApiOpError::peer(std::string("No HTTP body in response")));
  }
  // The 4 skips the separator itself. An empty body gets this far and then fails as a parse error.
  std::string body(text::trim_white_space(std::string_view(answer).substr(split + 4)));
  try {
    return base::parse_json_or_throw(body);
  } catch (const Json::exception& e) {
    return std::unexpected(ApiOpError::peer(std::string("Parse failed: ") + e.what()));
  }
}

// Failures are answered with 200 and "available": false plus a help text, so the page can show
// them in place of the QR code.
Response post_api_channels_whatsapp_qr_start(const std::shared_ptr<AppState>&, Request&) {
  const std::string gateway = whatsapp_gateway_url();
  if (gateway.empty()) {
    return qr_reply(
        {{"available", false},
         {"message",
          "WhatsApp Web gateway not running. Start the gateway or use Business API mode."},
         {"help",
          "The WhatsApp Web gateway auto-starts with the daemon when configured. Ensure Node.js "
          ">= 18 is installed and WhatsApp is configured in config.toml. Set "
          "WHATSAPP_WEB_GATEWAY_URL to use an external gateway."}});
  }
  auto answer = gateway_exchange("POST", gateway + "/login/start");
  if (!answer) {
    return qr_reply({{"available", false},
                     {"message", "Could not reach WhatsApp Web gateway: " + answer.error().message},
                     {"help", "Make sure the gateway is running at the configured URL"}});
  }
  // The gateway's answer may be any JSON value, so both its kind and the member's type are
  // checked. A missing or mistyped member gives the fallback, not an error.
  auto text_or = [&](const char* key, std::string fallback) {
    if (answer->is_object()) {
      auto it = answer->find(key);
      if (it != answer->end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
  };
  bool connected = false;
  if (answer->is_object()) {
    auto it = answer->find("connected");
    if (it != answer->end() && it->is_boolean()) connected = it->get<bool>();
  }
  // "available" says that the gateway answered with JSON, no more. If it sent no code, qr_data_url
  // is an empty text.
  return qr_reply(
      {{"available", true},
       {"qr_data_url", text_or("qr_data_url", "")},
       {"session_id", text_or("session_id", "")},
       {"message", text_or("message", "Scan this QR code with WhatsApp \u2192 Linked Devices")},
       {"connected", connected}});
}

// Meant for repeated calls while the user scans: an absent gateway, an unreachable one and a
// pending scan all give "connected": false and differ in the message.
Response get_api_channels_whatsapp_qr_status(const std::shared_ptr<AppState>&, Request& request) {
  const std::string gateway = whatsapp_gateway_url();
  if (gateway.empty()) {
    return qr_reply({{"connected", false}, {"message", "Gateway not available"}});
  }
  const std::string session = query_param(request, "session_id").value_or("");
  // The session id comes from the request and is encoded before it joins the URL: a raw space or
  // line break would cut the request line short.
  auto answer = gateway_exchange(
      "GET", gateway + "/login/status?session_id=" + channels::encode_path_segment(session));
  if (!answer) return qr_reply({{"connected", false}, {"message", "Gateway unreachable"}});
  // Anything but a boolean true reads as false, so an incomplete answer cannot report a connection
  // or an expiry.
  auto flag = [&](const char* key) {
    if (!answer->is_object()) return false;
    auto it = answer->find(key);
    return it != answer->end() && it->is_boolean() && it->get<bool>();
  };
  std::string message = "Waiting for scan...";
  if (answer->is_object()) {
    auto it = answer->find("message");
    if (it != answer->end() && it->is_string()) message = it->get<std::string>();
  }
  return qr_reply(
      {{"connected", flag("connected")}, {"message", message}, {"expired", flag("expired")}});
}

}  // namespace velmiros::api
