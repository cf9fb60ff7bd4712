// A hash map that many threads share, behind one std::shared_mutex: lookups take the shared
// lock, changes the exclusive one. Values are handed out as copies (hold std::shared_ptr values
// for large or long-lived state), or visited under the lock by a callback that must not block.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmiros::base {

template <class K, class V, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
class ConcurrentMap {
 public:
  std::optional<V> get(const K& key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Calls fn(value) under the shared lock, without copying the value; false when absent.
  template <class F>
  bool read(const K& key, F&& fn) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

  bool contains(const K& key) const {
    std::shared_lock lock(mutex_);
    return map_.contains(key);
  }

  // Adds the entry unless the key is present; true when it was added.
  bool insert(K key, V value) {
    std::unique_lock lock(mutex_);
    return map_.try_emplace(std::move(key), std::move(value)).second;
  }

  // Adds or replaces; returns the value that was replaced.
  std::optional<V> insert_or_assign(K key, V value) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    return std::exchange(it->second, std::move(value));
  }

  // The present value, or the one made by make() and stored, in one step.
  template <class Make>
  V get_or_insert_with(const K& key, Make&& make) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, std::forward<Make>(make)()).first;
    return it->second;
  }

  std::optional<V> remove(const K& key) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second);
    map_.erase(it);
    return value;
  }

  // Calls fn(V&) under the exclusive lock when the key is present; false when it is not.
  template <class F>
  bool update(const K& key, F&& fn) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

  // Calls fn(V&) under the shared lock when the key is present; false when it is not. Other
  // readers and callers of this run beside fn, so fn may change only what is made for that (an
  // atomic member) and read only what changes under the exclusive lock.
  template <class F>
  bool update_shared(const K& key, F&& fn) {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

  // Stores make() when the key is absent, then calls fn(V&) on the value: both in one step, so
  // that no other writer can remove the entry in between.
  template <class Make, class F>
  void update_or_insert(const K& key, Make&& make, F&& fn) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, std::forward<Make>(make)()).first;
    std::forward<F>(fn)(it->second);
  }

  // Removes every entry for which keep(key, value) is false.
  template <class F>
  void retain(F&& keep) {
    std::unique_lock lock(mutex_);
    std::erase_if(map_, [&](const auto& entry) { return !keep(entry.first, entry.second); });
  }

  // Calls fn(key, value) for each entry under the shared lock.
  template <class F>
  void for_each(F&& fn) const {
    std::shared_lock lock(mutex_);
    for (const auto& [key, value] : map_) fn(key, value);
  }

  std::vector<K> keys() const {
    std::shared_lock lock(mutex_);
    std::vector<K> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.first);
    return out;
  }

  std::vector<std::pair<K, V>> snapshot() const {
    std::shared_lock lock(mutex_);
    return std::vector<std::pair<K, V>>(map_.begin(), map_.end());
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

  void clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<K, V, Hash, Equal> map_;
};

}  // namespace velmiros::base
