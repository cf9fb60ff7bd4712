// A watched value: writers replace it, readers get the latest one or wait for the next change.
// Each change bumps a version, so a reader that remembers the version it saw never misses that
// something changed (it may skip intermediate values, and only sees the latest).
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <utility>

#include "velmiros/base/concurrency/wait.hpp"

namespace velmiros::base {

template <class T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial = T()) : value_(std::move(initial)) {}

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    version_++;
    cv_.notify_all();
  }

  // Changes the value in place under the lock; fn(T&) returns whether it changed anything, and
  // only then are readers told.
  template <class F>
  void modify(F&& fn) {
    std::lock_guard lock(mutex_);
    if (std::forward<F>(fn)(value_)) {
      version_++;
      cv_.notify_all();
    }
  }

  Snapshot get() const {
    std::lock_guard lock(mutex_);
    return Snapshot{value_, version_};
  }

  // Waits until the version is past `seen_version` and returns the latest value; `closed`
  // once close() was called and no newer value is there.
  std::expected<Snapshot, WaitError> wait_changed(std::uint64_t seen_version,
                                                  std::chrono::milliseconds timeout,
                                                  std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    auto failed =
        wait_ready(cv_, lock, stop, timeout, [&] { return closed_ || version_ > seen_version; });
    if (failed) return std::unexpected(*failed);
    if (version_ <= seen_version) return std::unexpected(WaitError::closed);
    return Snapshot{value_, version_};
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace velmiros::base
