/*
 * Builds a driver's cache key from its config, lowering the provider's case and dropping trailing
 * slashes from the base URL so that such spellings do not split the cache.
 */
#include "velmiros/runtime/llm/driver_cache_key.hpp"

#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

DriverCacheKey driver_cache_key(const DriverConfig& config) {
  DriverCacheKey key;
  key.provider = text::unicode_lower(config.provider);
  key.base_url = resolve_provider_base_url(config.provider, config.base_url);
  while (key.base_url.ends_with('/')) key.base_url.pop_back();
  // Holds a digest, not the API key itself; a missing and an empty key both count as "none".
  key.api_key_hash =
      config.api_key && !config.api_key->empty() ? sha256_hex(*config.api_key) : "none";
  key.model = config.model;
  key.environment_keys = environment_keys_allowed(config);
  return key;
}

}  // namespace velmiros::runtime
