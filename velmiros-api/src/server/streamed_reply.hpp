// Replies whose body is written while it is made: the connection leaves its HTTP session, and a
// thread of its own writes the head and then whatever the reply's producer hands it, chunked,
// until the producer returns or the client goes away.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

class StreamedReplies {
 public:
  ~StreamedReplies() { stop(); }
  // Takes the connection's socket; the reply's `stream` must be set. `write_timeout` bounds
  // each write to a client that does not read.
  void launch(boost::asio::ip::tcp::socket socket, Response response, unsigned version,
              std::chrono::milliseconds write_timeout);
  // Raises every producer's stop token and waits for the threads; later launches are refused.
  void stop();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
  bool stopped_ = false;
};

}  // namespace velmiros::api
