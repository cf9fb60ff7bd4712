// The process-wide counters of the planner path, read by the metrics exposition: ten plain
// counters of native inference, plan execution and graph-patch dispatch, and four per-tool tables
// of plan steps. They only grow.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

struct PlannerCounters {
  std::atomic<std::uint64_t> native_infer_attempts_total{0};
  std::atomic<std::uint64_t> native_infer_http_errors_total{0};
  std::atomic<std::uint64_t> invalid_or_unstructured_total{0};
  std::atomic<std::uint64_t> plan_deserialize_errors_total{0};
  std::atomic<std::uint64_t> plan_executor_completed_total{0};
  std::atomic<std::uint64_t> plan_executor_legacy_fallback_total{0};
  std::atomic<std::uint64_t> plan_executor_errors_total{0};
  std::atomic<std::uint64_t> graph_patch_adapter_dispatches_total{0};
  std::atomic<std::uint64_t> graph_patch_adapter_errors_total{0};
  std::atomic<std::uint64_t> local_patch_replan_calls_total{0};
};
PlannerCounters& planner_counters();

// Tool name -> count, behind a read-write lock.
class ToolCounterMap {
 public:
  void bump(std::string_view tool);
  // The pairs in the map's own order; a copy taken under the read lock.
  std::vector<std::pair<std::string, std::uint64_t>> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

struct PlannerStepCounters {
  ToolCounterMap dispatched;
  ToolCounterMap success;
  ToolCounterMap error;
  ToolCounterMap optional_skipped;
};
PlannerStepCounters& planner_step_counters();

// Counts one plan step under its tool's name, trimmed and held to its first 64 bytes (cut on a
// character boundary).
void bump_planner_metric(ToolCounterMap& map, std::string_view tool);
inline std::vector<std::pair<std::string, std::uint64_t>> snapshot_tool_counts(
    const ToolCounterMap& map) {
  return map.snapshot();
}

}  // namespace velmiros::runtime
