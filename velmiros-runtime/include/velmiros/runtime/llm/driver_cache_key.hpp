// The identity under which the driver factory shares a driver.
#pragma once

#include <optional>
#include <string>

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

}  // namespace velmiros::runtime
