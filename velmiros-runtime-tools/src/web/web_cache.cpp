// The web result cache: entries with a time to live, bounded in count and bytes.
#include "velmiros/runtime/web/web_cache.hpp"

#include <algorithm>

namespace velmiros::runtime::web {

// Keeps finished texts under string keys until they outlive one shared time to live, within limits
// on entry count and total bytes. get drops a stale entry when it meets one; put replaces the
// entry of the same key, sweeps stale ones when room is short, then evicts by age. The map and
// bytes_ change together under mutex_: each insert or erase moves bytes_ by key plus content size.
// A time to live of zero turns get and put into no-ops.
WebCache::WebCache(std::chrono::nanoseconds ttl, WebCacheLimits limits, Now now)
    : ttl_(ttl), limits_(limits), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

bool WebCache::expired(const Entry& entry, Clock::time_point now) const {
  // A clock reading before the insertion counts as age zero, and an entry exactly ttl_ old is
  // still served.
  const auto age = now < entry.inserted_at ? Clock::duration::zero() : now - entry.inserted_at;
  return age > ttl_;
}

std::optional<std::string> WebCache::get(const std::string& key) {
  if (ttl_ == std::chrono::nanoseconds::zero()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (expired(found->second, now_())) {
    bytes_ -= found->first.size() + found->second.content.size();
    entries_.erase(found);
    return std::nullopt;
  }
  return found->second.content;
}

void WebCache::put(std::string key, std::string content) {
  if (ttl_ == std::chrono::nanoseconds::zero()) return;
  const std::size_t size = key.size() + content.size();
  if (size > limits_.max_bytes) return;
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (auto old = entries_.find(key); old != entries_.end()) {
    bytes_ -= old->first.size() + old->second.content.size();
    entries_.erase(old);
  }
  if (entries_.size() + 1 > limits_.max_entries || bytes_ + size > limits_.max_bytes) {
    sweep_locked(now);
  }
  // With max_entries 3 and three fresh entries, 3 + 1 > 3 evicts the one inserted earliest.
  while (!entries_.empty() &&
         (entries_.size() + 1 > limits_.max_entries || bytes_ + size > limits_.max_bytes)) {
    auto oldest = std::ranges::min_element(
        entries_, {}, [](const auto& item) { return item.second.inserted_at; });
    bytes_ -= oldest->first.size() + oldest->second.content.size();
    entries_.erase(oldest);
  }
  bytes_ += size;
  entries_.emplace(std::move(key), Entry{std::move(content), now});
}

// The caller already holds mutex_, so no lock is taken here.
void WebCache::sweep_locked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (expired(it->second, now)) {
      bytes_ -= it->first.size() + it->second.content.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t WebCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velmiros::runtime::web
