// Per-provider counters of LLM calls (started, failed, running, wall time), filled by the
// instrumenting driver and rendered by the metrics route as a plain-text block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"

namespace velmiros::runtime {

struct ProviderLlmCounters {
  std::atomic<std::uint64_t> requests_total{0};
  std::atomic<std::uint64_t> errors_total{0};
  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::uint64_t> latency_ns_sum{0};
  std::atomic<std::uint64_t> latency_count{0};
};

// Provider label -> counters. Entries are created on a provider's first call and never
// removed; the registry is shared by the kernel, the factory, every wrapper and the route.
class LlmMetricsRegistry {
 public:
  std::shared_ptr<ProviderLlmCounters> entry(std::string_view provider);
  std::vector<std::pair<std::string, std::shared_ptr<ProviderLlmCounters>>> entries() const;

 private:
  base::ConcurrentMap<std::string, std::shared_ptr<ProviderLlmCounters>> counters_;
};

using SharedLlmMetrics = std::shared_ptr<LlmMetricsRegistry>;

inline std::shared_ptr<ProviderLlmCounters> llm_metrics_entry(LlmMetricsRegistry& registry,
                                                              std::string_view provider) {
  return registry.entry(provider);
}

// The metrics block: HELP and TYPE lines of the five series, then five lines per provider.
std::string render_llm_metrics(const LlmMetricsRegistry& registry);

// The provider label of the factory: lower-cased, every character other than ASCII letters,
// digits, "-", "." and "_" replaced by "_".
std::string llm_metrics_label(std::string_view lower_provider);

}  // namespace velmiros::runtime
