// The request and reply records that pass through the API's layers and handlers. They carry no
// server-framework types, so layers and handlers can be written and tested without the network.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmiros::base {
class KeyedExecutor;  // velmiros/base/concurrency/keyed_executor.hpp
}

namespace velmiros::api {

class WebSocketConnection;  // velmiros/api/server/websocket.hpp
struct Response;

// Takes the final reply of a deferred one; called at most once, on any thread.
using ReplySink = std::function<void(Response)>;
// Starts the work whose end completes a reply and returns without waiting for it; the work
// hands its reply to the sink.
using DeferredReply = std::function<void(ReplySink)>;

// The writer of a reply body that is produced while it is sent.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Sends the bytes, waiting while the client is slow (within the server's write time-out);
  // false once they cannot be delivered (the client has gone, the server stops).
  virtual bool write(std::string_view bytes) = 0;
  // True when the client has closed its side of the connection.
  virtual bool client_gone() = 0;
};

// Produces a streamed body on a thread of its own; the body ends when it returns. The stop
// token is raised when the server shuts down.
using StreamedBody = std::function<void(BodyStream& out, std::stop_token stop)>;

// Runs for the lifetime of an upgraded connection on a thread of the server. The stop token
// is raised when the server shuts down; the connection is closed by then as well.
using WebSocketHandler =
    std::function<void(std::shared_ptr<WebSocketConnection>, std::stop_token stop)>;

// Starts serving an upgraded connection by events, on the server's network thread once the
// handshake is done: it calls the connection's `listen` and returns at once. The work the
// events start runs on the server's shared threads (`jobs`: the jobs of one key run one at a
// time, in order), whose stop tokens are raised when the server shuts down.
using WebSocketEventStart = std::function<void(std::shared_ptr<WebSocketConnection>,
                                               std::shared_ptr<base::KeyedExecutor> jobs)>;

// One bit of 64 for a header name, the same for names that differ only in letter case: names
// whose bits differ are different names. A set of them (the bits of some names OR-ed) lets a
// look-up skip the fields whose set lacks the bit of the name it looks for.
inline std::uint64_t header_name_bit(std::string_view name) {
  if (name.empty()) return 1;
  const auto lower = [](char c) {
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  };
  const std::uint32_t key =
      static_cast<std::uint32_t>(name.size()) << 16 | lower(name.front()) << 8 | lower(name.back());
  return std::uint64_t{1} << ((key * 0x9E3779B1U) >> 26);
}

// Header fields that stay the same for the program's whole life (the security layer's, a JSON
// reply's type), made once and never freed: a reply refers to them instead of holding copies of
// their texts, and its bytes take their text "name: value\r\n" in one piece.
class FixedFields {
 public:
  using View = std::pair<std::string_view, std::string_view>;

  // The fields in this order, copied.
  static const FixedFields& make(std::initializer_list<View> fields);

  std::span<const View> fields() const { return views_; }
  // Each field as a reply's head writes it: name, ": ", value, CR LF.
  std::string_view bytes() const { return bytes_; }
  // The header_name_bit of every field's name, OR-ed, and of each field's name in its order.
  std::uint64_t name_bits() const { return name_bits_; }
  std::span<const std::uint64_t> name_bit_of_each() const { return bits_; }
  // True when a reply's head may take bytes() as they are: no two fields share a name and each
  // is one the head writes as given (see reply_bytes).
  bool written_as_given() const { return written_as_given_; }

  FixedFields(const FixedFields&) = delete;
  FixedFields& operator=(const FixedFields&) = delete;

 private:
  explicit FixedFields(std::initializer_list<View> fields);
  std::vector<std::pair<std::string, std::string>> texts_;
  std::vector<View> views_;
  std::string bytes_;
  std::vector<std::uint64_t> bits_;
  std::uint64_t name_bits_ = 0;
  bool written_as_given_ = true;
};

// Header fields in arrival order; names compare case-insensitively, values are raw bytes.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  // A field of the message's own, or, when `fixed` is set, every field of a fixed block in its
  // order (`field` is then unused).
  struct Entry {
    Field field;
    const FixedFields* fixed = nullptr;
  };

  // The value of the first field with this name.
  std::optional<std::string_view> first(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  // Replaces every field of this name by one field with the value.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  // `add` of copies of the texts, made in their place.
  void add_copy(std::string_view name, std::string_view value);
  // Appends every field of the block, in its order, as `add` of each would.
  void add_fixed(const FixedFields& fields);
  void remove(std::string_view name);
  // Removes the fields with any of these names, in one pass over the fields.
  void remove_each(std::initializer_list<std::string_view> names);
  // Room for `count` entries in all (a fixed block is one), so that adding them does not move
  // the others.
  void reserve(std::size_t count) { entries_.reserve(count); }
  // Removes every field, keeping the room they took.
  void clear() { entries_.clear(); }
  // Every field in order, a fixed block's among them.
  std::vector<Field> fields() const;
  const std::vector<Entry>& entries() const { return entries_; }
  // Calls `f(name, value)` for every field in order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& entry : entries_) {
      if (entry.fixed == nullptr) {
        f(std::string_view(entry.field.first), std::string_view(entry.field.second));
        continue;
      }
      for (const auto& [name, value] : entry.fixed->fields()) f(name, value);
    }
  }

 private:
  // The fixed blocks that hold a field with a name `match` takes are replaced by fields of the
  // message's own with the same texts, in the same place.
  template <class Match>
  void own_fixed_fields_where(const Match& match);

  std::vector<Entry> entries_;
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

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Set by a handler that accepts a WebSocket upgrade (with status 101): the server completes
  // the handshake, adding the reply's headers, and runs this on the new connection.
  WebSocketHandler upgrade;
  // Instead of `upgrade`: the connection is served by events on the server's shared threads.
  WebSocketEventStart upgrade_events;
  // Set for a reply whose body is written while it is made (server-sent events): the server
  // sends the status and headers, then runs this and ends the connection when it returns;
  // `body` is unused.
  StreamedBody stream;
  // Set for a reply that is not ready when the handler returns (the end of an agent turn):
  // the server starts it and writes what it hands to the sink; the fields above are unused.
  DeferredReply deferred;

  static Response later(DeferredReply start);
  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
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
  // Set by the server while the body is still unread: the layers ran on the headers alone,
  // and the router calls this once a route wants the body. It reads the body, then calls the
  // continuation on a worker thread with nothing, or with the refusal that replaces the
  // handler's reply (a body over a limit). The continuation is dropped when the client goes.
  std::function<void(std::function<void(std::optional<Response>)>)> read_body;
  // Raised by the server when the client closes its connection while the request's deferred
  // reply is not yet written; a handler whose work is only for this client stops it then.
  std::stop_token client_gone;
  // Set by the server for a request it answers on the network thread that read it: runs a
  // job on a worker thread, for the part of a handler's work that may block.
  std::function<void(std::function<void()>)> run_on_worker;

  // The path without the query; an empty path reads as "/".
  std::string_view path() const;
  // The text after the first "?", when there is one.
  std::optional<std::string_view> query() const;
};

// finish_reply for a deferred reply: `finish` runs once the reply is complete.
Response finish_later(Response response, std::function<void(Response&)> finish);
// finish_later on the reply where it lies, without moving it in and out.
void finish_later_in_place(Response& response, std::function<void(Response&)> finish);

// Applies `finish` to the reply in place: now, or, for a deferred reply, once it is complete
// (the reply then becomes the deferred one that does so). The layers that look at a reply on
// its way out go through it.
template <class Finish>
void finish_reply(Response& response, Finish&& finish) {
  if (!response.deferred) {
    std::forward<Finish>(finish)(response);
    return;
  }
  finish_later_in_place(response, std::function<void(Response&)>(std::forward<Finish>(finish)));
}

// The path as text for error bodies and logs: each byte that is not part of a valid UTF-8
// character is written as %XX, the form it has in a URL.
std::string printable_path(std::string_view path);

// The request target for a log line: the value of every `token` query parameter is replaced
// by "[redacted]", so that no API key reaches a log.
std::string loggable_target(std::string_view target);

// True when every byte is a tab or lies in 0x20..0x7E: the header values the API reads.
bool is_visible_header_value(std::string_view value);

}  // namespace velmiros::api
