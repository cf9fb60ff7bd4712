// Upgraded connections: the handshake, the queued read loop, waited-for sends and closing.
#include "server/websocket_connection.hpp"

#include <future>

#include <boost/asio.hpp>

#include "velmiros/base/concurrency/wait.hpp"

namespace velmiros::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Runs upgraded WebSocket connections in one of two ways, chosen by events_. Without it, a read
// loop on the network thread queues messages in incoming_, and a handler thread started by
// WebSocketThreads::launch takes them with receive. With it, on_read and push hand each event to
// the listener through deliver, and reading begins only once listen has set one. Writes and
// closing are posted to the stream's executor. A final close, error or end event finishes either
// way, and WebSocketThreads::stop brings it about for the connections it still holds.
BeastWebSocket::BeastWebSocket(beast::tcp_stream stream) : ws_(std::move(stream)) {
  // The WebSocket layer keeps its own handshake and close time-outs; the HTTP deadline of
  // the request must not cut the open connection.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kMessageLimit);
  // Control frames are reported here while a read is in progress. Close frames are left out, since
  // they surface as the read error handled in on_read.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) {
      push({WsIncoming::Kind::ping, std::string(payload)}, false);
    } else if (kind == websocket::frame_type::pong) {
      push({WsIncoming::Kind::pong, std::string(payload)}, false);
    }
  });
}

void BeastWebSocket::accept(http::request<http::string_body> request, Headers headers,
                            std::function<void(beast::error_code)> done) {
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::response_type& response) {
    for (const auto& [name, value] : headers.fields()) {
      // A 101 reply has no body, so headers that describe one are left out.
      if (beast::iequals(name, "content-length") || beast::iequals(name, "content-type") ||
          beast::iequals(name, "content-encoding")) {
        continue;
      }
      response.set(name, value);
    }
  }));
  // async_accept refers to the request until the handshake completes, so the completion handler
  // shares ownership of it.
  auto keep = std::make_shared<http::request<http::string_body>>(std::move(request));
  ws_.async_accept(*keep, [self = shared_from_this(), keep, done](beast::error_code ec) {
    // With events, the first read is left to listen; a message read earlier would find no listener
    // and be lost.
    if (!ec && !self->events_) self->read_next();
    done(ec);
  });
}

void BeastWebSocket::listen(std::function<void(WsIncoming)> on_event) {
  if (!events_) return;
  {
    std::lock_guard lock(listener_mutex_);
    // A listener already in place is not replaced, and none is taken after a shutdown, so no
    // second read loop starts beside the first.
    if (listener_ || shut_down_.load()) return;
    listener_ = std::move(on_event);
  }
  read_next();
}

void BeastWebSocket::deliver(WsIncoming incoming, bool last) {
  std::unique_lock lock(listener_mutex_);
  if (!listener_) return;
  // Called with the lock held, so events reach the listener one at a time. The listener must be
  // quick and must not cause another delivery from within the call.
  if (!last) return listener_(std::move(incoming));
  // The last event takes the listener out before calling it, so a second final event, such as a
  // shutdown after a close, finds none and is dropped.
  auto listener = std::move(listener_);
  listener_ = nullptr;
  lock.unlock();
  listener(std::move(incoming));
}

void BeastWebSocket::read_next() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_read(ec);
  });
}

void BeastWebSocket::on_read(beast::error_code ec) {
  // Any read error ends the loop: no further read is started, and the error becomes the
  // connection's last event.
  if (ec) {
    if (ec == websocket::error::closed) {
      push({WsIncoming::Kind::close, {}}, true);
    } else if (ec == net::error::eof || ec == net::error::operation_aborted ||
               ec == net::error::connection_reset || ec == beast::error::timeout ||
               ec == http::error::end_of_stream) {
      push({WsIncoming::Kind::end, {}}, true);
    } else {
      push({WsIncoming::Kind::error, ec.message()}, true);
    }
    return;
  }
  WsIncoming incoming;
  incoming.kind = ws_.got_text() ? WsIncoming::Kind::text : WsIncoming::Kind::binary;
  incoming.data = beast::buffers_to_string(buffer_.data());
  // Empties the buffer, as the next read would otherwise append its message to this one.
  buffer_.consume(buffer_.size());
  if (events_) {
    // The listener hands the work on; reading goes on at once.
    deliver(std::move(incoming), false);
    read_next();
    return;
  }
  bool pause = false;
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(incoming));
    // With only messages queued, the 32nd stops the reading. The receive that brings the queue
    // down to 31 starts it again, so a slow handler holds back the client instead of growing the
    // queue.
    pause = incoming_.size() >= kQueuedLimit;
    reading_paused_ = pause;
  }
  ready_.notify_all();
  if (!pause) read_next();
}

void BeastWebSocket::push(WsIncoming incoming, bool last) {
  if (events_) return deliver(std::move(incoming), last);
  {
    std::lock_guard lock(mutex_);
    // Nothing may follow the final event, so whatever comes after it is dropped.
    if (finished_) return;
    incoming_.push_back(std::move(incoming));
    if (last) finished_ = true;
  }
  ready_.notify_all();
}

std::optional<WsIncoming> BeastWebSocket::receive(std::chrono::milliseconds timeout,
                                                  std::stop_token stop) {
  std::unique_lock lock(mutex_);
  auto failed = base::wait_ready(ready_, lock, stop, timeout, [&] {
    return !incoming_.empty() || finished_ || shut_down_.load();
  });
  // An empty result means that the wait itself ended without an event; the connection's end is
  // reported as an event of kind end.
  if (failed) return std::nullopt;
  // After a shutdown the end is reported even if messages are still queued.
  if (incoming_.empty() || shut_down_.load()) return WsIncoming{WsIncoming::Kind::end, {}};
  WsIncoming out = std::move(incoming_.front());
  incoming_.pop_front();
  if (out.kind == WsIncoming::Kind::close || out.kind == WsIncoming::Kind::error ||
      out.kind == WsIncoming::Kind::end) {
    // What follows the last event is nothing but the end.
    incoming_.clear();
    // The end put back here is found by the next receive, which puts it back again, so each later
    // call returns at once instead of waiting.
    incoming_.push_back({WsIncoming::Kind::end, {}});
  }
  if (reading_paused_ && incoming_.size() < kQueuedLimit && !finished_) {
    reading_paused_ = false;
    // The flag is cleared under the lock before posting, so a pause leads to one new read only. It
    // is posted because reads belong on the stream's executor.
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->read_next(); });
  }
  return out;
}

ApiOpResult<void> BeastWebSocket::send_text(std::string text) {
  if (shut_down_.load() || closing_.load())
    return std::unexpected(ApiOpError::closed("connection closed"));
  // Shared with the posted write, because the text and the promise must outlive a caller that has
  // given up waiting.
  struct Pending {
    std::string text;
    std::promise<beast::error_code> done;
  };
  auto pending = std::make_shared<Pending>();
  pending->text = std::move(text);
  auto result = pending->done.get_future();
  net::post(ws_.get_executor(), [self = shared_from_this(), pending] {
    self->ws_.text(true);
    self->ws_.async_write(net::buffer(pending->text), [pending](beast::error_code ec, std::size_t) {
      pending->done.set_value(ec);
    });
  });
  // Blocks until the network thread completes the write, so it must not be called on that thread,
  // which would wait for itself until the time-out.
  if (result.wait_for(kWriteTimeout) != std::future_status::ready) {
    // A client that does not read for this long is treated as gone.
    shut_down();
    return std::unexpected(ApiOpError::timeout("write timed out"));
  }
  auto ec = result.get();
  if (ec) return std::unexpected(ApiOpError::io(ec.message()));
  return {};
}

void BeastWebSocket::close() {
  // Only the first call starts the closing. After shut_down, which sets closing_ too, this does
  // nothing.
  if (closing_.exchange(true)) return;
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    if (!self->ws_.is_open()) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
      return;
    }
    // Sends a normal close frame and waits for the peer's; the socket is closed afterwards
    // whatever the result.
    self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  });
}

void BeastWebSocket::shut_down() {
  // Set first, so that new sends are refused and a later close does not begin a handshake.
  closing_.store(true);
  // Served by events, the end is told now: the network thread may not run again.
  if (events_) deliver({WsIncoming::Kind::end, {}}, true);
  if (!shut_down_.exchange(true)) {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both,
                                                           ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }
  ready_.notify_all();
}

void WebSocketThreads::launch(std::shared_ptr<BeastWebSocket> connection,
                              WebSocketHandler handler) {
  std::lock_guard lock(mutex_);
  // A connection that arrives after stop began is shut down at once, since no one would join its
  // handler.
  if (stopped_) {
    connection->shut_down();
    return;
  }
  // Handlers that have ended are joined here, so finished connections cost nothing.
  entries_.remove_if([](Entry& e) { return e.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  Entry entry{connection, done, {}};
  entry.thread =
      std::jthread([connection, handler = std::move(handler), done](std::stop_token stop) mutable {
        handler(connection, stop);
        // What the handler holds (an admission slot among it) is given back before `done`.
        handler = nullptr;
        // Closes the connection for a handler that returned without doing so; if it already has,
        // the call has no effect.
        connection->close();
        done->store(true);
      });
  entries_.push_back(std::move(entry));
}

void WebSocketThreads::track(const std::shared_ptr<BeastWebSocket>& connection) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    connection->shut_down();
    return;
  }
  // Only weak references are kept, so tracking does not prolong a connection's life; each call
  // clears out those that have ended.
  served_by_events_.remove_if([](const auto& weak) { return weak.expired(); });
  served_by_events_.push_back(connection);
}

void WebSocketThreads::stop() {
  std::list<Entry> entries;
  std::list<std::weak_ptr<BeastWebSocket>> served;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Swapped out so that the joins below run without mutex_.
    entries.swap(entries_);
    served.swap(served_by_events_);
  }
  for (auto& weak : served) {
    if (auto connection = weak.lock()) connection->shut_down();
  }
  for (auto& e : entries) {
    // Both are needed: the token reaches a handler busy with its own work, the shutdown one that
    // waits on the connection. All are told before the first join, so they wind down side by side.
    e.thread.request_stop();
    e.connection->shut_down();
  }
  entries.clear();  // joins
}

}  // namespace velmiros::api
