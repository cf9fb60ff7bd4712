// A mutex that hands ownership to waiters in the order they arrived, for locks held across long
// operations (one agent turn at a time) where a late arrival must not overtake. Every wait has
// a time-out and a stop token; a waiter that gives up leaves the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

#include "velmiros/base/concurrency/wait.hpp"

namespace velmiros::base {

class FifoMutex {
 public:
  // Ownership while alive; moving it moves ownership.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    friend class FifoMutex;
    explicit Guard(FifoMutex* mutex) : mutex_(mutex) {}
    FifoMutex* mutex_;
  };

  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  std::expected<Guard, WaitError> lock(std::chrono::milliseconds timeout,
                                       std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      return Guard(this);
    }
    // Each waiter sleeps on its own condition, so that a hand-over wakes only the one it goes to.
    Waiter self{next_ticket_++, {}};
    waiters_.push_back(&self);
    auto failed =
        wait_ready(self.wake, lock, stop, timeout, [&] { return granted_ == self.ticket; });
    if (failed) {
      // Ownership may have been handed over just as the wait ended; then keep it.
      if (granted_ == self.ticket) return Guard(this);
      std::erase(waiters_, &self);
      return std::unexpected(*failed);
    }
    return Guard(this);
  }

  // How many callers are queued for ownership now.
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  // Whether nobody holds it or is queued for it now.
  bool idle() {
    std::lock_guard lock(mutex_);
    return !held_ && waiters_.empty();
  }

  // Ownership only when the mutex is free and nobody is queued.
  std::expected<Guard, WaitError> try_lock() {
    std::lock_guard lock(mutex_);
    if (held_ || !waiters_.empty()) return std::unexpected(WaitError::timed_out);
    held_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      granted_ = kNone;
      return;
    }
    // Stays held: ownership passes straight to the first waiter. It is woken with the lock
    // held, so that it cannot have returned (and its condition gone) before it is notified.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    granted_ = next->ticket;
    next->wake.notify_one();
  }

  struct Waiter {
    std::uint64_t ticket;
    std::condition_variable_any wake;
  };

  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::mutex mutex_;
  std::deque<Waiter*> waiters_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t granted_ = kNone;
  bool held_ = false;
};

}  // namespace velmiros::base
