// The request and reply records that pass through the API's layers and handlers. They carry no
// server-framework types, so layers and handlers can be written and tested without the network.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmiros::api {

class WebSocketConnection;  // velmiros/api/websocket.hpp

// Runs for the lifetime of an upgraded connection on a thread of the server. The stop token
// is raised when the server shuts down; the connection is closed by then as well.
using WebSocketHandler =
    std::function<void(std::shared_ptr<WebSocketConnection>, std::stop_token stop)>;

// Header fields in arrival order; names compare case-insensitively, values are raw bytes.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field with this name.
  std::optional<std::string_view> first(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  // Replaces every field of this name by one field with the value.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The IP address of a TCP peer; IPv4 addresses are kept as such, never mapped into IPv6.
struct PeerAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint16_t port = 0;

  static std::optional<PeerAddress> parse(std::string_view ip_text, std::uint16_t port = 0);
  // Dotted decimal, or the usual compressed IPv6 form without brackets.
  std::string ip_text() const;
  bool is_loopback() const;
  friend bool operator==(const PeerAddress& a, const PeerAddress& b) {
    return a.is_v6 == b.is_v6 && a.bytes == b.bytes;  // the port is not part of the address
  }
};

struct Request {
  std::string method;  // as sent, for example "GET"
  std::string target;  // the request URI as sent: path and optional query
  Headers headers;
  std::string body;
  std::optional<PeerAddress> peer;
  // Set by the request-id layer; read by the refusals and error bodies further in.
  std::optional<std::string> request_id;
  // Filled by the router with the `{name}` and `{*name}` captures of the matched row.
  std::map<std::string, std::string, std::less<>> path_params;
  // Set by the server when the request asks for a WebSocket upgrade (GET, HTTP/1.1,
  // `Connection: upgrade` and `Upgrade: websocket`).
  bool websocket_upgrade = false;

  // The path without the query; an empty path reads as "/".
  std::string_view path() const;
  // The text after the first "?", when there is one.
  std::optional<std::string_view> query() const;
};

// Writes one piece of a streamed body; false once the client has gone or the write timed out.
using BodyWriter = std::function<bool(std::string_view piece)>;
// Produces a body while the reply is already under way (a server-sent event stream). It runs on
// a thread of its own after the status and headers went out; `stop` is raised when the client
// disconnects or the server shuts down. The connection closes when it returns.
using StreamedBody = std::function<void(const BodyWriter& write, std::stop_token stop)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Set by a handler whose body is produced over time; `body` is not sent then.
  StreamedBody stream;
  // Set by a handler that accepts a WebSocket upgrade (with status 101): the server completes
  // the handshake, adding the reply's headers, and runs this on the new connection.
  WebSocketHandler upgrade;

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
};

// True when every byte is a tab or lies in 0x20..0x7E: the header values the API reads.
bool is_visible_header_value(std::string_view value);

}  // namespace velmiros::api
