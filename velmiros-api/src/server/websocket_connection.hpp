// The server's WebSocket connections on Boost.Beast, and the threads their handlers run on.
// Private to the server: it is the one place besides server.cpp that sees Beast types.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "velmiros/api/server/websocket.hpp"

namespace velmiros::api {

// One upgraded connection. A read loop runs on the connection's network thread and queues what
// arrives (pausing while the handler is behind), so that waiting for a message never cancels
// a read; sends are posted to that thread and waited for.
class BeastWebSocket : public WebSocketConnection,
                       public std::enable_shared_from_this<BeastWebSocket> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  explicit BeastWebSocket(boost::beast::tcp_stream stream);

  // Answers the upgrade request with 101 (adding `headers`) and, once the handshake is done,
  // starts reading; `done` gets the handshake's result on that thread.
  void accept(boost::beast::http::request<boost::beast::http::string_body> request, Headers headers,
              std::function<void(boost::beast::error_code)> done);

  std::optional<WsIncoming> receive(std::chrono::milliseconds timeout,
                                    std::stop_token stop = {}) override;
  ApiOpResult<void> send_text(std::string text) override;
  void close() override;
  // Served by events: called before `accept`, so that reading waits for the listener.
  void serve_by_events() { events_ = true; }
  void listen(std::function<void(WsIncoming)> on_event) override;
  // Kept as long as the connection: the server's place for it among its open connections.
  void hold(std::shared_ptr<void> place) { place_ = std::move(place); }
  // The server is stopping: every wait ends now and the socket is closed without a handshake.
  void shut_down();

  static constexpr std::size_t kQueuedLimit = 32;
  static constexpr std::size_t kMessageLimit = 1024 * 1024;
  static constexpr std::chrono::seconds kWriteTimeout{30};

 private:
  void read_next();
  void on_read(boost::beast::error_code ec);
  void push(WsIncoming incoming, bool last);

  Stream ws_;
  boost::beast::flat_buffer buffer_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<WsIncoming> incoming_;
  bool finished_ = false;        // the last event (close, error, end) is queued
  bool reading_paused_ = false;  // the queue is full; the next receive resumes reading
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> closing_{false};
  bool events_ = false;
  // Served by events: called on the network thread, or on the stopping thread for the end;
  // dropped after the last event, so that the session it holds does not keep the connection.
  std::mutex listener_mutex_;
  std::function<void(WsIncoming)> listener_;
  void deliver(WsIncoming incoming, bool last);
  std::shared_ptr<void> place_;
};

// The threads of the upgraded connections' handlers; stopping ends every connection and waits
// for its handler.
class WebSocketThreads {
 public:
  ~WebSocketThreads() { stop(); }
  void launch(std::shared_ptr<BeastWebSocket> connection, WebSocketHandler handler);
  // A connection served by events, which stopping shuts down as well.
  void track(const std::shared_ptr<BeastWebSocket>& connection);
  void stop();

 private:
  struct Entry {
    std::shared_ptr<BeastWebSocket> connection;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
  std::list<std::weak_ptr<BeastWebSocket>> served_by_events_;
  bool stopped_ = false;
};

}  // namespace velmiros::api
