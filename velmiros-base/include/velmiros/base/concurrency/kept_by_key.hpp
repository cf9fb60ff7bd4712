// What a process keeps of its last work for each of a bounded number of keys (an agent, a text's
// start), shared by the threads that serve them in turn.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velmiros::base {

// An entry is taken out while its key's work uses it and put back after, so that one thread at
// a time works on it without holding the table's lock. Past `most` keys, the entry put back
// longest ago goes. A key with no entry gets a new one.
template <typename Key, typename Entry>
class KeptByKey {
 public:
  explicit KeptByKey(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {}

  std::unique_ptr<Entry> take(const Key& key) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = by_key_.find(key); it != by_key_.end()) {
        auto kept = std::move(it->second.entry);
        by_key_.erase(it);
        return kept;
      }
    }
    return std::make_unique<Entry>();
  }

  // An entry of the same key put back meanwhile by another thread gives way to this later one.
  void put_back(const Key& key, std::unique_ptr<Entry> entry) {
    std::unique_ptr<Entry> gone;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (by_key_.size() >= most_ && !by_key_.contains(key)) {
      auto oldest = std::ranges::min_element(by_key_, {},
                                             [](const auto& kept) { return kept.second.put_back; });
      gone = std::move(oldest->second.entry);
      by_key_.erase(oldest);
    }
    by_key_.insert_or_assign(key, Kept{std::move(entry), ++tick_});
  }

  // Calls `change` with the entry kept for `key`, under the table's lock; nothing when none is
  // kept (or it is taken out).
  template <typename Change>
  void change_kept(const Key& key, Change&& change) {
    std::lock_guard lock(mutex_);
    if (auto it = by_key_.find(key); it != by_key_.end()) change(*it->second.entry);
  }

 private:
  struct Kept {
    std::unique_ptr<Entry> entry;
    std::uint64_t put_back = 0;
  };
  const std::size_t most_;
  std::mutex mutex_;
  std::unordered_map<Key, Kept> by_key_;
  std::uint64_t tick_ = 0;
};

}  // namespace velmiros::base
