// A bounded multi-producer, multi-consumer queue. Senders wait while it is full, receivers
// while it is empty; after close() receivers still get what was queued, then `closed`.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

#include "velmiros/base/concurrency/wait.hpp"

namespace velmiros::base {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues `value`, waiting for room. On failure (closed, timed_out, stopped) it is dropped.
  std::expected<void, WaitError> send(T value, std::chrono::milliseconds timeout,
                                      std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    auto failed =
        wait_ready(cv_, lock, stop, timeout, [&] { return closed_ || queue_.size() < capacity_; });
    if (failed) return std::unexpected(*failed);
    if (closed_) return std::unexpected(WaitError::closed);
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return {};
  }

  // Queues `value` only when there is room now (else `full` or `closed`).
  std::expected<void, WaitError> try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(WaitError::closed);
    if (queue_.size() >= capacity_) return std::unexpected(WaitError::full);
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return {};
  }

  std::expected<T, WaitError> recv(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    auto failed = wait_ready(cv_, lock, stop, timeout, [&] { return closed_ || !queue_.empty(); });
    if (failed) return std::unexpected(*failed);
    return take();
  }

  std::expected<T, WaitError> try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && !closed_) return std::unexpected(WaitError::empty);
    return take();
  }

  // Refuses further sends and wakes every waiter.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // With the lock held and the queue non-empty or closed.
  std::expected<T, WaitError> take() {
    if (queue_.empty()) return std::unexpected(WaitError::closed);
    T value = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace velmiros::base
