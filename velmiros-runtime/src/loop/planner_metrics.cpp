// The process-wide counters of the planner path.
#include "velmiros/runtime/loop/planner_metrics.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

// Each call returns the same object. It is built on the first call, and the language makes that
// first construction safe between threads.
PlannerCounters& planner_counters() {
  static PlannerCounters counters;
  return counters;
}

// Takes the exclusive lock, since it may insert. The lookup uses the view, so a string is
// allocated only for a tool's first count.
void ToolCounterMap::bump(std::string_view tool) {
  std::unique_lock lock(mutex_);
  auto it = counts_.find(tool);
  if (it == counts_.end()) it = counts_.emplace(std::string(tool), 0).first;
  ++it->second;
}

// Copies under the shared lock, so the caller can go through the pairs without holding it while
// bump() carries on.
std::vector<std::pair<std::string, std::uint64_t>> ToolCounterMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return {counts_.begin(), counts_.end()};
}

PlannerStepCounters& planner_step_counters() {
  static PlannerStepCounters counters;
  return counters;
}

}  // namespace velmiros::runtime
