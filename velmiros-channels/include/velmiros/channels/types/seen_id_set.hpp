// The ids of the deliveries a receiver already accepted, shared by its concurrent requests, so
// that a platform's retry or a replayed call is handled once. When full, the older half goes.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmiros::channels {

class SeenIdSet {
 public:
  explicit SeenIdSet(std::size_t capacity = 1000) : capacity_(capacity < 2 ? 2 : capacity) {}

  // True when the id was seen before; otherwise it is remembered and false is returned.
  bool check_and_insert(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::string key(id);
    if (seen_.contains(key)) return true;
    if (order_.size() >= capacity_) {
      for (std::size_t i = 0, drop = capacity_ / 2; i < drop; ++i) {
        seen_.erase(order_.front());
        order_.pop_front();
      }
    }
    order_.push_back(key);
    seen_.insert(std::move(key));
    return false;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace velmiros::channels
