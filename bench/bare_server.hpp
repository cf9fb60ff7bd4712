// The yardstick of the health benchmark: an HTTP/1.1 server on Boost.Beast with nothing but a
// listener, a request parser and one fixed answer, written byte for byte as given, on
// keep-alive connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velmiros::bench {

class BareServer {
 public:
  // Serves `answer` (a whole HTTP response) to every request, on `threads` threads.
  BareServer(std::string answer, unsigned threads);
  ~BareServer();
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmiros::bench
