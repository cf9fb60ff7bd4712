// The in-memory cache of web search and fetch results, shared by both engines of a kernel.
// Entries live for a fixed time; a time to live of zero turns the cache off. The cache is
// bounded in entries and in bytes: a store sweeps expired entries first and then, while still
// over a bound, drops the oldest.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmiros::runtime::web {

struct WebCacheLimits {
  std::size_t max_entries = 1024;
  std::size_t max_bytes = std::size_t{64} << 20;
};

class WebCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit WebCache(std::chrono::nanoseconds ttl, WebCacheLimits limits = {}, Now now = {});

  // The stored text while it is fresh (its age at most the time to live), else nothing; an
  // expired entry is removed. A hit does not renew the entry.
  std::optional<std::string> get(const std::string& key);
  // Stores the text under the key, replacing what was there; nothing when the cache is off.
  void put(std::string key, std::string content);

  std::size_t size() const;
  std::chrono::nanoseconds ttl() const { return ttl_; }

 private:
  struct Entry {
    std::string content;
    Clock::time_point inserted_at;
  };
  bool expired(const Entry& entry, Clock::time_point now) const;
  void sweep_locked(Clock::time_point now);

  std::chrono::nanoseconds ttl_;
  WebCacheLimits limits_;
  Now now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

using SharedWebCache = std::shared_ptr<WebCache>;

}  // namespace velmiros::runtime::web
