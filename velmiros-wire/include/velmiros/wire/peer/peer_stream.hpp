// One TCP connection between two nodes as the frame code uses it: exact reads and whole writes,
// each with a deadline, and every wait woken by a stop request.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmiros::wire {

// InvalidAddress: the address to connect to does not read as one.
enum class StreamFailure { Closed, EndInside, TimedOut, Stopped, Error, InvalidAddress };

struct StreamError {
  StreamFailure kind = StreamFailure::Error;
  std::string text;
};

class PeerStream {
 public:
  explicit PeerStream(int fd) : fd_(fd) {}
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  // Connects to "a.b.c.d:port" or "[v6]:port" within the time-out.
  static std::expected<std::unique_ptr<PeerStream>, StreamError> connect(
      const std::string& address, std::chrono::milliseconds timeout);

  // Exactly `size` bytes into `out`. Closed: the stream ended before the first byte;
  // EndInside: it ended after some bytes.
  std::expected<void, StreamError> read_exact(char* out, std::size_t size,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::stop_token& stop);
  std::expected<void, StreamError> write_all(std::string_view bytes,
                                             std::chrono::milliseconds timeout);
  // Ends both directions; a reader waiting on the stream sees its end.
  void shutdown();
  // "address:port" of the other side ("[v6]:port").
  std::string remote_address() const;

 private:
  int fd_ = -1;
};

// "a.b.c.d:port" or "[v6]:port" of a connected or bound socket.
std::string socket_address_text(int fd, bool peer);

}  // namespace velmiros::wire
