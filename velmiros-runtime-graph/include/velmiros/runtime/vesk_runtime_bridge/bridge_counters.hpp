// The counters of the agent-language runtime bridge, read by the metrics exposition: kept
// runtimes found and made, runtimes that could not be made, and runtime turns that failed. They
// only grow.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

struct VeskRuntimeBridgeCounters {
  std::atomic<std::uint64_t> cache_hits{0};
  std::atomic<std::uint64_t> cache_misses{0};
  std::atomic<std::uint64_t> construct_failures{0};
  std::atomic<std::uint64_t> run_failures{0};
};
VeskRuntimeBridgeCounters& vesk_runtime_bridge_counter_values();
// {"cache_hits", "cache_misses", "construct_failures", "run_failures"}.
nlohmann::json vesk_runtime_bridge_counters();

}  // namespace velmiros::runtime
