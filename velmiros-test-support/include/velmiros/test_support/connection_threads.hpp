// The threads of a loopback test server, one per connection. A thread whose connection ended
// hands itself over to be joined by the next launch or sweep, so a long run holds only the
// threads of the connections still open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmiros::test_support {

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { join_all(); }

  // Runs `serve` on a thread of its own; threads that ended before are joined first.
  void launch(std::function<void()> serve);
  // Joins the threads whose connection has ended.
  void join_finished();
  // Waits for every thread, those still serving included (the caller has made them end).
  void join_all();
  // Threads not joined yet: those still serving and those that ended since the last sweep.
  std::size_t held() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::thread> serving_;
  std::vector<std::thread> finished_;
  std::uint64_t next_ = 0;
};

}  // namespace velmiros::test_support
