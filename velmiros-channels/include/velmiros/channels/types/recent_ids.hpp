// The ids of the last posts a receive loop delivered, so that a repeated event for one post (a
// replay after a resumed session, a second event kind for the same post, a redelivery) starts no
// second turn. Used by one loop only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace velmiros::channels {

class RecentIds {
 public:
  explicit RecentIds(std::size_t capacity = 1024) : capacity_(capacity == 0 ? 1 : capacity) {}

  // True when `id` is not among the last ids seen; it is remembered either way.
  bool first_sight(const std::string& id) {
    if (seen_.contains(id)) return false;
    if (order_.size() == capacity_) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(id);
    seen_.insert(id);
    return true;
  }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace velmiros::channels
