// The identity under which the driver factory shares a driver.
#include "velmiros/runtime/llm/driver_cache_key.hpp"

#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

namespace {

// Drivers are asked for with a handful of keys; a table grown past this is started again.
constexpr std::size_t kMaxKeptKeyHashes = 64;

DriverCacheKey cache_key_with_hash(const DriverConfig& config, std::string api_key_hash) {
  DriverCacheKey key;
  key.provider = text::unicode_lower(config.provider);
  key.base_url = resolve_provider_base_url(config.provider, config.base_url);
  while (key.base_url.ends_with('/')) key.base_url.pop_back();
  key.api_key_hash = std::move(api_key_hash);
  key.model = config.model;
  key.environment_keys = environment_keys_allowed(config);
  return key;
}

bool has_api_key(const DriverConfig& config) {
  return config.api_key && !config.api_key->empty();
}

}  // namespace

DriverCacheKey driver_cache_key(const DriverConfig& config) {
  return cache_key_with_hash(config, has_api_key(config) ? sha256_hex(*config.api_key) : "none");
}

DriverCacheKey driver_cache_key(const DriverConfig& config, ApiKeyHashes& hashes) {
  if (!has_api_key(config)) return cache_key_with_hash(config, "none");
  auto found = hashes.find(*config.api_key);
  if (found == hashes.end()) {
    if (hashes.size() >= kMaxKeptKeyHashes) hashes.clear();
    found = hashes.emplace(*config.api_key, sha256_hex(*config.api_key)).first;
  }
  return cache_key_with_hash(config, found->second);
}

}  // namespace velmiros::runtime
