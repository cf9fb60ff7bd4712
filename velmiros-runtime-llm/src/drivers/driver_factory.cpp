// The driver factory: drivers built with the [llm] client, instrumented, and shared through a
// bounded cache.
#include "velmiros/runtime/drivers/driver_factory.hpp"

#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/runtime/llm/instrumenting_driver.hpp"
#include "velmiros/runtime/llm/llm_client_settings.hpp"

namespace velmiros::runtime {

SharedLlmDriver DriverCache::find(const DriverCacheKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void DriverCache::insert(const DriverCacheKey& key, SharedLlmDriver driver) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(driver);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, std::move(driver));
  index_.emplace(key, order_.begin());
}

LlmDriverFactory::LlmDriverFactory(types::LlmConfig config, SharedLlmMetrics metrics,
                                   Creator creator)
    : metrics_(std::move(metrics)),
      creator_(creator ? std::move(creator)
                       : Creator([](const DriverConfig& c) { return create_driver(c); })),
      config_((normalize_llm_config(config), config)),
      cache_(config_.max_cached_drivers) {}

std::expected<SharedLlmDriver, LlmError> LlmDriverFactory::get_or_create_driver(
    const DriverConfig& config) {
  // Held across building, so that two requests for one configuration never build two drivers.
  std::lock_guard lock(mutex_);
  const DriverCacheKey key = driver_cache_key(config, key_hashes_);
  const bool isolated = is_driver_isolation_isolated(config_);
  if (!isolated) {
    if (SharedLlmDriver cached = cache_.find(key)) return cached;
  }
  auto client = build_llm_http_client(config_);
  if (!client) return std::unexpected(std::move(client.error()));
  DriverConfig with_client = config;
  with_client.http_client = std::move(*client);
  auto driver = creator_(with_client);
  if (!driver) return std::unexpected(std::move(driver.error()));

  SharedLlmDriver wrapped = std::make_shared<InstrumentingLlmDriver>(
      llm_metrics_label(key.provider), std::move(*driver), metrics_);
  if (!isolated) cache_.insert(key, wrapped);
  return wrapped;
}

void LlmDriverFactory::reconfigure(types::LlmConfig config) {
  normalize_llm_config(config);
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
  cache_ = DriverCache(config_.max_cached_drivers);
  // Dropped with the cached drivers, which hold the same keys.
  key_hashes_.clear();
}

types::LlmConfig LlmDriverFactory::config_snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::unique_ptr<LlmDriverFactory> new_llm_driver_factory(types::LlmConfig config,
                                                         SharedLlmMetrics metrics) {
  return std::make_unique<LlmDriverFactory>(std::move(config), std::move(metrics));
}

}  // namespace velmiros::runtime
