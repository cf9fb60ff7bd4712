// Asking a provider's server which models it serves: one GET of its model list, reported as a
// result that never fails (reachable, latency, model ids, what went wrong), and a time-limited
// cache of results that the API server holds for its provider routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"

namespace velmiros::runtime {

struct ProviderProbeResult {
  bool reachable = false;  // the server answered with a 2xx status
  std::uint64_t latency_ms = 0;
  std::vector<std::string> models;  // in reply order
  std::optional<std::string> error;

  friend bool operator==(const ProviderProbeResult&, const ProviderProbeResult&) = default;
};

// Results by key for a time to live. Keys never hold an API key: where the key matters, a
// digest of it stands in its place, so that two different keys get two entries.
class ProviderProbeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProviderProbeCache(std::chrono::milliseconds ttl = std::chrono::seconds(60),
                              Clock clock = &std::chrono::steady_clock::now);

  // A copy of a live entry; an expired one is removed.
  std::optional<ProviderProbeResult> get(const std::string& key);
  void put(std::string key, ProviderProbeResult result);
  std::size_t size() const;

 private:
  std::chrono::milliseconds ttl_;
  Clock clock_;
  base::ConcurrentMap<std::string,
                      std::pair<std::chrono::steady_clock::time_point, ProviderProbeResult>>
      entries_;
};

inline std::optional<ProviderProbeResult> probe_cache_get(ProviderProbeCache& cache,
                                                          const std::string& key) {
  return cache.get(key);
}
inline void probe_cache_put(ProviderProbeCache& cache, std::string key,
                            ProviderProbeResult result) {
  cache.put(std::move(key), std::move(result));
}

// One probe: GET <base>/models, or <server>/api/tags for the provider "ollama". A key (even an
// empty one) selects the long time-outs; a non-empty key is sent as a bearer token (to an
// Ollama server only when it is the hosted service).
ProviderProbeResult probe_provider_models(std::string_view provider, std::string_view base_url,
                                          const std::optional<std::string>& api_key);
ProviderProbeResult probe_provider_without_key(std::string_view provider,
                                               std::string_view base_url);
// Applies the Ollama key rule (a local Ollama server is probed without a key), then probes.
ProviderProbeResult probe_provider(std::string_view provider, std::string_view base_url,
                                   const std::optional<std::string>& api_key);
ProviderProbeResult probe_provider_models_cached(ProviderProbeCache& cache,
                                                 std::string_view provider,
                                                 std::string_view base_url,
                                                 const std::optional<std::string>& api_key);

struct ProbeTarget {
  std::string provider;
  std::string base_url;
};
// Every target probed at once without a key, results in the order of the targets.
std::vector<ProviderProbeResult> probe_local_providers(ProviderProbeCache& cache,
                                                       const std::vector<ProbeTarget>& targets);

ProviderProbeResult list_openai_compat_models(std::string_view base_url, std::string_view api_key);

struct ProbeEndpoint {
  std::string base_url;
  std::string api_key;
};
std::optional<ProviderProbeResult> list_nvidia_nim_models(
    ProviderProbeCache& cache, const std::optional<ProbeEndpoint>& endpoint);
std::optional<ProviderProbeResult> list_opencode_go_models(
    ProviderProbeCache& cache, const std::optional<ProbeEndpoint>& endpoint);

struct OllamaCloudProbeTarget {
  std::string provider;
  std::string base_url;  // trimmed
  std::string api_key;   // as read from the environment
  std::size_t position = 0;

  friend bool operator==(const OllamaCloudProbeTarget&, const OllamaCloudProbeTarget&) = default;
};
// The hosted-Ollama provider at `position` of the catalog, when it has credentials and an
// endpoint.
std::optional<OllamaCloudProbeTarget> ollama_cloud_probe_target(
    std::size_t position, const ProviderInfo& provider, const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
