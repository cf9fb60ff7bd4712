// The identity under which the driver factory shares a driver.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "velmiros/runtime/llm/driver_config.hpp"

namespace velmiros::runtime {

struct DriverCacheKey {
  std::string provider;      // Unicode lower case
  std::string base_url;      // the effective endpoint without trailing "/"
  std::string api_key_hash;  // SHA-256 hex of a non-empty api_key, else "none"
  std::optional<std::string> model;
  // Whether the driver carries keys from the environment (environment_keys_allowed): a driver
  // built for a manifest's endpoint without them is never handed to the operator's
  // configuration of the same endpoint, nor the other way round.
  bool environment_keys = true;

  friend bool operator==(const DriverCacheKey&, const DriverCacheKey&) = default;
  friend auto operator<=>(const DriverCacheKey&, const DriverCacheKey&) = default;
};

DriverCacheKey driver_cache_key(const DriverConfig& config);

// Hashes of the keys that driver_cache_key has met, by key; held in memory only. Its user
// guards it.
using ApiKeyHashes = std::unordered_map<std::string, std::string>;
// The same key, the hash of its api_key taken from `hashes` (and put there when missing).
DriverCacheKey driver_cache_key(const DriverConfig& config, ApiKeyHashes& hashes);

}  // namespace velmiros::runtime
