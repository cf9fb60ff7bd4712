// The one source of long-lived drivers: it builds each driver with an HTTP client carrying the
// [llm] time-outs, wraps it in the instrumenting driver, and shares it between every
// configuration with the same cache key in a bounded least-recently-used cache (unless the
// section asks for isolated drivers).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "velmiros/runtime/llm/driver_cache_key.hpp"
#include "velmiros/runtime/llm/driver_config.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_metrics.hpp"
#include "velmiros/types/config/llm.hpp"

namespace velmiros::runtime {

// A least-recently-used map from cache key to driver; capacity at least 1.
class DriverCache {
 public:
  explicit DriverCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The driver under the key, made the most recently used.
  SharedLlmDriver find(const DriverCacheKey& key);
  // Inserts (or replaces) the key, dropping the least recently used entry when full.
  void insert(const DriverCacheKey& key, SharedLlmDriver driver);
  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<DriverCacheKey, SharedLlmDriver>;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::map<DriverCacheKey, std::list<Entry>::iterator> index_;
};

class LlmDriverFactory {
 public:
  // Builds a provider driver from a configuration whose http_client is set; create_driver
  // unless a caller (a test) puts another in its place.
  using Creator = std::function<std::expected<SharedLlmDriver, LlmError>(const DriverConfig&)>;

  LlmDriverFactory(types::LlmConfig config, SharedLlmMetrics metrics, Creator creator = {});

  std::expected<SharedLlmDriver, LlmError> get_or_create_driver(const DriverConfig& config);
  // Applies a new [llm] section; every cached driver is dropped (holders keep theirs).
  void reconfigure(types::LlmConfig config);
  types::LlmConfig config_snapshot() const;

  const SharedLlmMetrics& metrics() const { return metrics_; }

 private:
  SharedLlmMetrics metrics_;
  Creator creator_;
  mutable std::mutex mutex_;  // guards the three following
  types::LlmConfig config_;
  DriverCache cache_;
  // Every turn asks for its driver with the same key: its hash is made once.
  ApiKeyHashes key_hashes_;
};

std::unique_ptr<LlmDriverFactory> new_llm_driver_factory(types::LlmConfig config,
                                                         SharedLlmMetrics metrics);

inline std::expected<SharedLlmDriver, LlmError> get_or_create_driver(LlmDriverFactory& factory,
                                                                     const DriverConfig& config) {
  return factory.get_or_create_driver(config);
}
inline void reconfigure_llm_driver_factory(LlmDriverFactory& factory, types::LlmConfig config) {
  factory.reconfigure(std::move(config));
}
inline types::LlmConfig llm_config_snapshot(const LlmDriverFactory& factory) {
  return factory.config_snapshot();
}

}  // namespace velmiros::runtime
