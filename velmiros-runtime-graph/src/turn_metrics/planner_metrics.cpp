// The process-wide counters of the planner path.
#include "velmiros/runtime/turn_metrics/planner_metrics.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

PlannerCounters& planner_counters() {
  static PlannerCounters counters;
  return counters;
}

void ToolCounterMap::bump(std::string_view tool) {
  std::unique_lock lock(mutex_);
  auto it = counts_.find(tool);
  if (it == counts_.end()) it = counts_.emplace(std::string(tool), 0).first;
  ++it->second;
}

std::vector<std::pair<std::string, std::uint64_t>> ToolCounterMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return {counts_.begin(), counts_.end()};
}

namespace {
constexpr std::size_t kMaxToolLabelBytes = 64;
}  // namespace

void bump_planner_metric(ToolCounterMap& map, std::string_view tool) {
  // The names come from a model's plan and become metric labels: a name with blanks around it
  // is the same tool as the name without them, and one name of any length must not make a
  // label of that length.
  tool = text::trim_white_space(tool);
  if (tool.size() > kMaxToolLabelBytes) {
    tool = tool.substr(0, text::floor_char_boundary(tool, kMaxToolLabelBytes));
  }
  map.bump(tool);
}

PlannerStepCounters& planner_step_counters() {
  static PlannerStepCounters counters;
  return counters;
}

}  // namespace velmiros::runtime
