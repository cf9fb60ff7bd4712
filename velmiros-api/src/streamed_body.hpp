// The threads that write streamed reply bodies (chunked transfer coding) on connections that
// left their HTTP session, each write bounded by the write time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/beast/core/tcp_stream.hpp>

#include "velmiros/api/http_message.hpp"

namespace velmiros::api {

class StreamedBodies {
 public:
  ~StreamedBodies() { stop(); }
  // Sends `head` (the status line and headers, already serialised), then runs the body's
  // producer on a thread of its own.
  void launch(boost::beast::tcp_stream stream, std::string head, StreamedBody body,
              std::chrono::milliseconds write_timeout);
  // Raises every producer's stop and shuts its connection; waits for the threads. Call while
  // the connections' I/O still runs.
  void stop();

 private:
  struct Connection;
  struct Entry {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
  bool stopped_ = false;
};

}  // namespace velmiros::api
