// The signed deliveries a receiver accepted while their time could still pass its age check,
// shared by its concurrent requests, so that each is accepted once whatever its body says. An
// entry is kept until its own time leaves the window (after which the age check refuses it
// anyway), never forgotten earlier: when `capacity` entries are live, new ones are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmiros::channels {

class ReplayWindow {
 public:
  enum class Admission { Fresh, Seen, Full };

  // `window`: how far an entry's time may lie from the current time, either way.
  explicit ReplayWindow(std::chrono::milliseconds window, std::size_t capacity = 100000)
      : window_ms_(window.count()), capacity_(capacity) {}

  // Fresh: the key is remembered until `stamp_ms` + the window has passed. Times are Unix
  // milliseconds; `now_ms` is the current one.
  Admission admit(std::string_view key, std::int64_t stamp_ms, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    while (!expiries_.empty() && expiries_.begin()->first < now_ms) {
      keys_.erase(expiries_.begin()->second);
      expiries_.erase(expiries_.begin());
    }
    std::string owned(key);
    if (keys_.contains(owned)) return Admission::Seen;
    if (keys_.size() >= capacity_) return Admission::Full;
    // Past the window's far end an entry is stale anyway; the sum stays in range for any stamp
    // the age check lets through.
    const std::int64_t expiry =
        stamp_ms > INT64_MAX - window_ms_ ? INT64_MAX : stamp_ms + window_ms_;
    keys_.insert(owned);
    expiries_.emplace(expiry, std::move(owned));
    return Admission::Fresh;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

 private:
  std::int64_t window_ms_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::multimap<std::int64_t, std::string> expiries_;
  std::unordered_set<std::string> keys_;
};

}  // namespace velmiros::channels
