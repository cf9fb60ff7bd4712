// Threads for blocking work that must start at once: a job runs on a thread that an earlier job
// left waiting, or on a new one when none waits, and a thread that has waited kIdleLinger for
// work ends. Work that each started a thread of its own (a tool call) shares these instead, so
// a busy turn reuses the same few threads. Jobs never queue behind one another: one that hangs
// holds up no other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmiros::base {

class BlockingPool {
 public:
  static constexpr std::chrono::seconds kIdleLinger{30};

  // The process's pool, never destroyed: its threads may outlive every other static.
  static BlockingPool& shared();

  explicit BlockingPool(std::chrono::milliseconds linger = kIdleLinger) : linger_(linger) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` now on a waiting thread or a new one. Throws std::system_error, as starting a
  // thread does, when no thread is waiting and none can be started.
  void run(std::function<void()> job);

  // Threads waiting for work.
  std::size_t idle_threads() const;

  // While set, every run() throws as when no thread can be started (for tests of that branch).
  void fail_runs_for_test(bool fail);

 private:
  void work();

  const std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool fail_runs_ = false;
};

}  // namespace velmiros::base
