// WebSocket client connections on Beast: each connection owns an I/O context that the calling
// thread drives only while it waits for one of its own operations, so a wait is bounded by a
// deadline and ends on a stop request (which posts a wake-up into the context).
#include "velmiros/base/http/websocket_client.hpp"

#include <openssl/ssl.h>

#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace velmiros::base {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// An absolute end time lets several steps share one timeout. kWaitForever and waits beyond a year
// become time_point::max(), which drive() takes as no deadline; adding a huge millisecond count to
// now could overflow the clock.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  auto now = Clock::now();
  if (timeout == kWaitForever || timeout > std::chrono::hours(24 * 365)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

// Tells a peer that is gone from a read that failed, so read() can report ended instead of error.
// stream_truncated belongs here: the peer dropped the connection without the closing TLS message.
// An operation aborted on this side is not in the list; read() tests for it separately.
bool connection_ended(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted || ec == net::error::broken_pipe ||
         ec == net::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

struct Target {
  bool tls = false;
  std::string host;         // for resolving and for the certificate check
  std::string host_header;  // as the Host header carries it
  std::string port;
  std::string path;  // path and query, at least "/"
};

std::expected<Target, WebSocketError> parse_target(std::string_view url) {
  // The absolute form has no fragment, so a URL with a "#" part is refused here, as is a relative
  // one.
  auto parsed = boost::urls::parse_absolute_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed) return std::unexpected(WebSocketError::invalid_input("invalid WebSocket URL"));
  const boost::urls::url_view& view = *parsed;
  Target target;
  std::string scheme(view.scheme());
  // Schemes are case-insensitive, so "WSS" must match "wss". The cast to unsigned char matters
  // because tolower is undefined for negative values.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss" || scheme == "https") {
    target.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::unexpected(
        WebSocketError::invalid_input("unsupported WebSocket URL scheme: " + scheme));
  }
  if (view.host_type() == boost::urls::host_type::none || view.encoded_host().empty()) {
    return std::unexpected(WebSocketError::invalid_input("WebSocket URL has no host"));
  }
  // This form is decoded and has no brackets around an IPv6 literal, which the resolver and
  // make_address need; host_header below keeps the brackets and the port as written in the URL.
  target.host = std::string(view.host_address());
  target.port = view.has_port() ? std::string(view.port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(view.encoded_host_and_port());
  target.path = std::string(view.encoded_path());
  // The query is added after this default, so an empty path with the query a=1 gives "/?a=1".
  if (target.path.empty()) target.path = "/";
  if (view.has_query()) target.path += "?" + std::string(view.encoded_query());
  return target;
}

}  // namespace

// Member order matters: io comes first and is therefore destroyed last, after the stream that runs
// on it, and tls_context outlives the stream made from it.
struct WebSocketClient::Impl {
  net::io_context io;
  std::optional<net::ssl::context> tls_context;
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  WebSocketOptions options;
  beast::flat_buffer buffer;
  // True while an async_read is pending. The operation can outlive the read() call that started
  // it, and the stream allows only one at a time.
  bool reading = false;
  // Filled by the read handler, possibly while a send or close drives the context, and kept until
  // a read() call takes it.
  std::optional<WebSocketEvent> read_result;
  // Set by a failed or closed read and by hard_close(). From then on no read, write or closing
  // handshake is started.
  bool broken = false;

  // Needs a stream to have been set up: std::get throws while the variant is still empty.
  beast::tcp_stream& lowest() {
    if (auto* plain = std::get_if<PlainStream>(&stream)) return beast::get_lowest_layer(*plain);
    return beast::get_lowest_layer(std::get<TlsStream>(stream));
  }

  // Both branches share one deduced return type, so fn must return the same type for the plain and
  // the TLS stream.
  template <class F>
  decltype(auto) with_stream(F&& fn) {
    if (auto* plain = std::get_if<PlainStream>(&stream)) return fn(*plain);
    return fn(std::get<TlsStream>(stream));
  }

  // Runs the context until done() holds; false at the deadline or on a stop request (the
  // operation waited for is then still pending).
  template <class Done>
  bool drive(Done done, Clock::time_point deadline, const std::stop_token& stop) {
    // A blocked run_one() does not notice a stop token. The empty handler makes it return, and the
    // loop then sees the request; one left in the queue merely costs a later drive() a turn.
    std::stop_callback wake(stop, [this] { net::post(io, [] {}); });
    // done() is tested before the stop request, so an operation that has already finished counts
    // as finished. Any ready handler may run here, for example that of a pending read while a send
    // is waited for.
    while (!done()) {
      if (stop.stop_requested()) return false;
      // A context that ran out of work stays stopped, and run_one() would return 0 at once without
      // this.
      if (io.stopped()) io.restart();
      std::size_t ran =
          deadline == Clock::time_point::max() ? io.run_one() : io.run_one_until(deadline);
      // Zero means that the deadline passed or that the context has no work left. In the second
      // case nothing remains that could make done() true, so the loop ends instead of spinning.
      if (ran == 0) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        if (io.stopped() && !stop.stop_requested()) return done();
      }
    }
    return true;
  }

  // The plain stream, or the TLS stream verifying the peer (the system's authorities and the
  // extra trusted certificate) and naming the host; the refusal of a set-up that failed.
  std::optional<WebSocketError> set_up_stream(const Target& target) {
    if (!target.tls) {
      stream.emplace<PlainStream>(io);
      return std::nullopt;
    }
    tls_context.emplace(net::ssl::context::tls_client);
    beast::error_code ec;
    tls_context->set_default_verify_paths(ec);
    if (!options.extra_trusted_pem.empty()) {
      // Adds to the default authorities loaded above; it does not replace them.
      tls_context->add_certificate_authority(net::buffer(options.extra_trusted_pem), ec);
      if (ec) return WebSocketError::invalid_input("invalid trusted certificate: " + ec.message());
    }
    tls_context->set_verify_mode(net::ssl::verify_peer);
    stream.emplace<TlsStream>(io, *tls_context);
    auto& tls = std::get<TlsStream>(stream).next_layer();
    tls.set_verify_callback(net::ssl::host_name_verification(target.host));
    // A separate code, because failure is an expected answer here: it means the host is a name.
    // The parsed address itself is not used.
    beast::error_code address_ec;
    net::ip::make_address(target.host, address_ec);
    // Server name indication carries names only, never addresses.
    if (address_ec && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
      return WebSocketError::failed("TLS set-up failed");
    }
    return std::nullopt;
  }

  // Drops the connection without a WebSocket close frame. Closing the socket makes its pending
  // operations complete as aborted, but their handlers run only when the context is driven again,
  // hence the settle() after each call. Errors are ignored, so calling it on an unconnected or
  // already closed socket does no harm.
  void hard_close() {
    if (std::holds_alternative<std::monostate>(stream)) return;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
    broken = true;
  }

  // Lets the operations that a hard close aborted finish.
  // Only what is ready runs: a timer of the stream may still be pending, and the context's
  // end destroys it unrun.
  void settle() {
    io.restart();
    // A finished handler can make another one ready, so polling repeats until a pass runs nothing.
    while (io.poll() > 0) {
    }
  }

  // A read() that timed out leaves a handler holding references to this object and its stream. It
  // has to run here, before the members are destroyed.
  ~Impl() {
    hard_close();
    // The aborted operations finish while what they touch is still alive.
    settle();
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
WebSocketClient::~WebSocketClient() = default;

// Resolves, connects, does the TLS handshake when asked for, then upgrades, each step started
// asynchronously and waited for by run_step. One deadline covers them all: with a timeout of 10 s,
// a lookup that takes 4 s leaves 6 s for the rest. An early return destroys impl, which closes the
// socket and runs the aborted handlers.
std::expected<std::unique_ptr<WebSocketClient>, WebSocketError> WebSocketClient::connect(
    std::string_view url, const WebSocketOptions& options, std::stop_token stop) {
  auto target = parse_target(url);
  if (!target) return std::unexpected(target.error());
  auto impl = std::make_unique<Impl>();
  // Kept beyond this call, since send_message() reads send_timeout from it.
  impl->options = options;
  Impl& self = *impl;

  if (auto refused = self.set_up_stream(*target); refused) return std::unexpected(*refused);

  // Completion state lives on the heap: a handler that runs after a failed step (while the
  // connection is torn down) must find it alive.
  const auto deadline = deadline_after(options.connect_timeout);
  auto step = std::make_shared<std::optional<beast::error_code>>();
  WebSocketError failure;
  auto run_step = [&](std::string_view what) {
    bool finished = self.drive([&] { return step->has_value(); }, deadline, stop);
    if (!finished) {
      failure = stop.stop_requested() ? WebSocketError::stopped("connection stopped")
                                      : WebSocketError::timed_out(std::string(what) + " timed out");
      return false;
    }
    if (**step) {
      failure = WebSocketError::failed(std::string(what) + " failed: " + (*step)->message());
      return false;
    }
    // The next operation needs an empty slot; with the filled one its wait would end before it had
    // run.
    step = std::make_shared<std::optional<beast::error_code>>();
    return true;
  };
  // Holds its own pointer to the slot, so replacing step later does not redirect a handler already
  // started. The trailing pack accepts handlers with extra arguments, such as the endpoint from
  // async_connect.
  auto finish = [](std::shared_ptr<std::optional<beast::error_code>> into) {
    return [into](beast::error_code ec, auto&&...) { *into = ec; };
  };

  auto resolver = std::make_shared<tcp::resolver>(self.io);
  auto endpoints = std::make_shared<tcp::resolver::results_type>();
  resolver->async_resolve(
      target->host, target->port,
      [step, endpoints, resolver](beast::error_code ec, tcp::resolver::results_type found) {
        *endpoints = std::move(found);
        *step = ec;
      });
  if (!run_step("name resolution")) {
    // The teardown closes only the socket, so a lookup still pending is cancelled here.
    resolver->cancel();
    return std::unexpected(failure);
  }
  self.lowest().async_connect(*endpoints, finish(step));
  if (!run_step("connection")) return std::unexpected(failure);

  if (auto* tls = std::get_if<TlsStream>(&self.stream)) {
    tls->next_layer().async_handshake(net::ssl::stream_base::client, finish(step));
    if (!run_step("TLS handshake")) return std::unexpected(failure);
  }

  // All options are set before the handshake starts, because the decorator must be in place when
  // the upgrade request is built.
  self.with_stream([&](auto& ws) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& request) {
          // set() replaces a field of the same name, so of two entries with one name the later
          // stays.
          for (const auto& header : headers) request.set(header.name, header.value);
        }));
    ws.read_message_max(options.max_message_bytes);
    if (options.on_pong) {
      // Control frames are processed as part of reading, so a pong is noticed only while a read is
      // pending and some call drives the context. The callback runs on that calling thread.
      ws.control_callback(
          [on_pong = options.on_pong](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) on_pong();
          });
    }
    ws.async_handshake(target->host_header, target->path, finish(step));
  });
  if (!run_step("WebSocket upgrade")) return std::unexpected(failure);
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

// A timeout or stop leaves the async_read pending, and the next call picks it up. If read() times
// out and the message arrives during a later send_text(), the next read() returns it at once.
WebSocketEvent WebSocketClient::read(std::chrono::milliseconds timeout, std::stop_token stop) {
  Impl& self = *impl_;
  if (!self.reading && !self.read_result) {
    // Reached only when no result is held, so an event that arrived before the connection broke is
    // still delivered first.
    if (self.broken) return {WebSocketEvent::Kind::ended, {}, 0};
    self.reading = true;
    self.with_stream([&](auto& ws) {
      ws.async_read(self.buffer, [&self, &ws](beast::error_code ec, std::size_t) {
        self.reading = false;
        WebSocketEvent event;
        if (!ec) {
          event.kind = ws.got_text() ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
          event.data = beast::buffers_to_string(self.buffer.data());
          // async_read appends to the buffer; without this the next message would begin with the
          // bytes of this one.
          self.buffer.consume(self.buffer.size());
        } else if (ec == websocket::error::closed) {
          event.kind = WebSocketEvent::Kind::closed;
          event.close_code = static_cast<std::uint16_t>(ws.reason().code);
          event.data = std::string(ws.reason().reason.c_str());
          self.broken = true;
        } else if (connection_ended(ec) || ec == net::error::operation_aborted) {
          event.kind = WebSocketEvent::Kind::ended;
          self.broken = true;
        } else {
          event.kind = WebSocketEvent::Kind::error;
          event.data = ec.message();
          self.broken = true;
        }
        self.read_result = std::move(event);
      });
    });
  }
  if (!self.drive([&] { return self.read_result.has_value(); }, deadline_after(timeout), stop)) {
    return {stop.stop_requested() ? WebSocketEvent::Kind::stopped : WebSocketEvent::Kind::timed_out,
            {},
            0};
  }
  WebSocketEvent event = std::move(*self.read_result);
  // An emptied slot is what lets the next call start a new read.
  self.read_result.reset();
  return event;
}

std::expected<void, WebSocketError> WebSocketClient::send_text(std::string_view text) {
  return send_message(text, true);
}

std::expected<void, WebSocketError> WebSocketClient::send_binary(std::string_view bytes) {
  return send_message(bytes, false);
}

std::expected<void, WebSocketError> WebSocketClient::send_message(std::string_view text,
                                                                  bool as_text) {
  Impl& self = *impl_;
  if (self.broken) return std::unexpected(WebSocketError::ended("the connection has ended"));
  auto result = std::make_shared<std::optional<beast::error_code>>();
  // async_write does not copy the bytes. The handler shares this copy, so they stay valid even if
  // the call gives up before the write ends.
  auto copy = std::make_shared<std::string>(text);
  self.with_stream([&](auto& ws) {
    // The stream keeps this setting between messages, so it is set before each write.
    ws.text(as_text);
    ws.async_write(net::buffer(*copy),
                   [result, copy](beast::error_code ec, std::size_t) { *result = ec; });
  });
  // The empty stop token means that only send_timeout bounds a send.
  if (!self.drive([&] { return result->has_value(); }, deadline_after(self.options.send_timeout),
                  {})) {
    // The write is still pending and part of the frame may be out, so no further message could
    // follow it on this connection.
    self.hard_close();
    self.settle();
    return std::unexpected(WebSocketError::timed_out("send timed out"));
  }
  if (**result) return std::unexpected(WebSocketError::failed((*result)->message()));
  return {};
}

// Offers the peer a closing handshake for at most two seconds, then closes the socket whatever
// came of it. On a broken connection the handshake is skipped, which also makes a second call
// harmless.
void WebSocketClient::close(std::uint16_t code) {
  Impl& self = *impl_;
  if (!self.broken) {
    auto result = std::make_shared<std::optional<beast::error_code>>();
    self.with_stream([&](auto& ws) {
      ws.async_close(websocket::close_reason(code),
                     [result](beast::error_code ec) { *result = ec; });
    });
    self.drive([&] { return result->has_value(); }, deadline_after(std::chrono::seconds(2)), {});
  }
  self.hard_close();
  self.settle();
}

}  // namespace velmiros::base
