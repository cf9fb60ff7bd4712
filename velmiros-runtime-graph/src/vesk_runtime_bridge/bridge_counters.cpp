// The runtime bridge's counters and their snapshot for the metrics exposition.
#include "velmiros/runtime/vesk_runtime_bridge/bridge_counters.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

VeskRuntimeBridgeCounters& vesk_runtime_bridge_counter_values() {
  static VeskRuntimeBridgeCounters counters;
  return counters;
}

nlohmann::json vesk_runtime_bridge_counters() {
  const auto& c = vesk_runtime_bridge_counter_values();
  return {{"cache_hits", c.cache_hits.load()},
          {"cache_misses", c.cache_misses.load()},
          {"construct_failures", c.construct_failures.load()},
          {"run_failures", c.run_failures.load()}};
}

}  // namespace velmiros::runtime
