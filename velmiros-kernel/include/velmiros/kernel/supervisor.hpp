// The supervisor: the process-wide shutdown signal that every background service watches, and
// the count of agent loops that ended in failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "velmiros/base/concurrency/watch.hpp"

namespace velmiros::kernel {

class Supervisor {
 public:
  bool is_shutting_down() const { return signal_.get().value; }
  // The signal's current version, for a waiter that wants to notice any later change.
  std::uint64_t signal_version() const { return signal_.get().version; }
  // Sets the signal (again) and wakes every waiter.
  void initiate_graceful_shutdown();
  void record_agent_panic();
  std::uint64_t panic_count() const { return panics_.load(); }

  // Waits up to `period` for the signal to change past `seen_version`. True when the waiter
  // should end: the signal changed, the stop token was triggered, or the signal was closed.
  bool wait_for_change(std::uint64_t seen_version, std::chrono::milliseconds period,
                       std::stop_token stop);

 private:
  base::Watch<bool> signal_{false};
  std::atomic<std::uint64_t> panics_{0};
};

}  // namespace velmiros::kernel
