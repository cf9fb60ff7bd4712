// Streamed reply bodies: every write is posted to the connection's executor and awaited with
// the write time-out, and a pending read notices a client that hangs up while nothing is
// written, so the producer learns of it at once.
#include "streamed_body.hpp"

#include <condition_variable>
#include <cstdio>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace velmiros::api {

namespace net = boost::asio;
namespace beast = boost::beast;

// Sends a chunked reply from a producer thread while the socket work runs on the connection's
// executor. StreamedBodies::launch starts the thread, which writes the ready-made head, begins
// watching the peer, runs the body with a writer callback and then sends the closing chunk. Each
// write posts its bytes and blocks until they are sent or fail. The stop source gone joins the
// ways a reply can end early: a failed write, a client hanging up or the server stopping.
struct StreamedBodies::Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(beast::tcp_stream s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::stop_source gone;  // the client went away, or the server stops
  std::array<char, 512> sink{};

  // Waits for the peer's end of the connection; any bytes it sends are ignored.
  void watch_peer() {
    // Reads on the socket beneath the stream, so the deadline that write sets on the stream does
    // not time this read. Each completed read starts the next, and the captured pointer keeps the
    // connection alive meanwhile.
    stream.socket().async_read_some(net::buffer(sink),
                                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                      if (ec) {
                                        self->gone.request_stop();
                                        return;
                                      }
                                      self->watch_peer();
                                    });
  }

  // Must be called off the executor's thread, since it blocks until the completion runs there.
  bool write(std::string data, std::chrono::milliseconds timeout) {
    if (gone.stop_requested()) return false;
    struct Wait {
      std::mutex mutex;
      std::condition_variable ready;
      std::optional<bool> ok;
    };
    // Shared with the completion handler, which may still run after this call has given up
    // waiting.
    auto wait = std::make_shared<Wait>();
    auto bytes = std::make_shared<std::string>(std::move(data));
    net::post(stream.get_executor(), [self = shared_from_this(), wait, bytes, timeout] {
      // The deadline starts anew with each write, when the executor gets to it.
      self->stream.expires_after(timeout);
      net::async_write(self->stream, net::buffer(*bytes),
                       [self, wait, bytes](beast::error_code ec, std::size_t) {
                         std::lock_guard lock(wait->mutex);
                         wait->ok = !ec;
                         wait->ready.notify_all();
                       });
    });
    std::unique_lock lock(wait->mutex);
    // The time-out of the stream completes the write; the margin covers a busy executor.
    if (!wait->ready.wait_for(lock, timeout + std::chrono::seconds(5),
                              [&] { return wait->ok.has_value(); })) {
      gone.request_stop();
      return false;
    }
    if (!*wait->ok) gone.request_stop();
    return *wait->ok;
  }

  void shut_down() {
    gone.request_stop();
    net::post(stream.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
      self->stream.close();
    });
  }
};

void StreamedBodies::launch(beast::tcp_stream stream, std::string head, StreamedBody body,
                            std::chrono::milliseconds write_timeout) {
  auto connection = std::make_shared<Connection>(std::move(stream));
  std::lock_guard lock(mutex_);
  if (stopped_) {
    connection->shut_down();
    return;
  }
  entries_.remove_if([](Entry& e) { return e.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  Entry entry{connection, done, {}};
  entry.thread = std::jthread([connection, head = std::move(head), body = std::move(body), done,
                               write_timeout](std::stop_token server_stop) mutable {
    // Passes the server's stop on to gone, so the producer has a single token to watch.
    std::stop_callback forward(server_stop, [&] { connection->gone.request_stop(); });
    if (connection->write(std::move(head), write_timeout)) {
      net::post(connection->stream.get_executor(), [connection] { connection->watch_peer(); });
      const BodyWriter write = [&](std::string_view piece) {
        // An empty piece would be framed as a chunk of length 0, which ends the body, so it only
        // asks whether the client is still there.
        if (piece.empty()) return !connection->gone.stop_requested();
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        // Size line, data and line end go out as one write: hello becomes 5\r\nhello\r\n.
        std::string chunk = size;
        chunk.append(piece);
        chunk += "\r\n";
        return connection->write(std::move(chunk), write_timeout);
      };
      body(write, connection->gone.get_token());
      // Releases what the producer holds before the client is told that the body is complete.
      body = nullptr;
      (void)connection->write("0\r\n\r\n", write_timeout);
    }
    connection->shut_down();
    // Set last, so that a launch which removes this entry hardly waits for the join.
    done->store(true);
  });
  entries_.push_back(std::move(entry));
}

void StreamedBodies::stop() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    entries.swap(entries_);
  }
  for (auto& e : entries) {
    e.thread.request_stop();
    // Closing the socket also makes a pending write complete with an error, which frees a producer
    // blocked in it.
    e.connection->shut_down();
  }
  entries.clear();  // joins
}

}  // namespace velmiros::api
