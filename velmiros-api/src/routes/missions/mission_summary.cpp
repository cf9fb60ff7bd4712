// The missions and session-goal members of the session digest.
#include "routes/missions/mission_summary.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "routes/missions/mission_stats.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/graph_memory/missions_block.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/session_goal.hpp"
#include "vesk/mission/milestones.hpp"

namespace velmiros::api::missions {
namespace {

namespace vm = vesk::memory;
namespace vmi = vesk::mission;

// Builds the digest from a fixed empty answer and fills in whatever can be read, so the JSON has
// the same four keys whichever read fails. The graph store is opened once and serves both the
// missions and the session goal, while the usage store is asked only for a mission's effort. The
// latch is worked out last, because it needs the goal text read just before it as well as the
// caller's session activity.
constexpr std::uint64_t kPercent = 100;
constexpr std::int64_t kMillisPerSecond = 1000;

nlohmann::json empty_summary() {
  return {{"active_missions", nlohmann::json::array()},
          {"session_goal_preview", nullptr},
          {"session_goal_progress", nullptr},
          {"session_goal_latched", false}};
}

// Sums in 64 bits and caps at the 32-bit maximum, so a huge plan saturates instead of wrapping to
// a small divisor in effort_of. A mission expecting 10 calls, with one feature of 5 and a
// cancelled one of 7, gives 15.
std::uint32_t planned_calls(const vmi::MissionSubgraph& subgraph) {
  std::uint64_t planned = subgraph.mission.expected_tool_calls.value_or(0);
  for (const auto& feature : subgraph.features) {
    if (feature.status != vmi::FeatureStatus::Cancelled) {
      planned += feature.expected_tool_calls.value_or(0);
    }
  }
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(planned, std::numeric_limits<std::uint32_t>::max()));
}

nlohmann::json effort_of(const memory::MissionStatsStore* usage, std::string_view agent_id,
                         const vmi::MissionSubgraph& subgraph) {
  if (!usage) return nullptr;
  const std::uint32_t planned = planned_calls(subgraph);
  // Guards the division below; a mission without a plan shows null rather than a percentage.
  if (planned == 0) return nullptr;
  auto used = usage->mission_usage(agent_id, subgraph.mission.mission_id,
                                   stats_time_text(subgraph.mission.created_at),
                                   stats_time_text(std::chrono::system_clock::now()));
  if (!used) return nullptr;
  // Capping the count first keeps calls * kPercent within 64 bits. 30 calls of 40 planned give 75;
  // 50 of 40 give 125, shown as 100.
  const std::uint64_t calls = std::min<std::uint64_t>(
      used->tool_calls, std::numeric_limits<std::uint64_t>::max() / kPercent);
  return std::min(kPercent, calls * kPercent / planned);
}

bool session_active_with_tools(const SessionActivity& activity) {
  if (activity.last_turn_used_tools) return true;
  if (!activity.last_tool_activity_ms) return false;
  const std::uint64_t cooldown = runtime::tool_capability_cooldown_secs();
  if (cooldown == 0) return false;
  // A timestamp ahead of the clock counts as zero elapsed, since a negative value cast to unsigned
  // would look like an enormous wait. With a cooldown of 60, 59999 ms is still active and 60000 is
  // not.
  const std::int64_t since =
      std::max<std::int64_t>(0, base::now_unix_millis() - *activity.last_tool_activity_ms);
  return static_cast<std::uint64_t>(since) < cooldown * kMillisPerSecond;
}

}  // namespace

nlohmann::json agent_missions_summary(const std::filesystem::path& home, std::string_view agent_id,
                                      const memory::MissionStatsStore* usage,
                                      const std::optional<SessionActivity>& activity) {
  const auto path = vm::graph_database_path(home, agent_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return empty_summary();
  auto store = vm::GraphMemoryStore::open(path);
  if (!store) return empty_summary();
  nlohmann::json summary = empty_summary();
  auto active = vm::load_active_missions(*store, agent_id);
  // A failed load gives an empty list, and the session goal is still read afterwards.
  for (const auto& entry : active ? *active : std::vector<vm::ActiveMissionSummary>{}) {
    nlohmann::json outcome = nullptr;
    nlohmann::json effort = nullptr;
    // A mission whose subgraph cannot be loaded stays listed, with both percentages null.
    if (auto subgraph = vmi::load_mission_subgraph(*store, agent_id, entry.mission_id)) {
      outcome = vmi::mission_progress(subgraph->features, subgraph->assertions).outcome_pct;
      effort = effort_of(usage, agent_id, *subgraph);
    }
    summary["active_missions"].push_back({{"mission_id", entry.mission_id},
                                          {"state", entry.state},
                                          {"objective_preview", entry.objective_preview},
                                          {"outcome_pct", std::move(outcome)},
                                          {"effort_pct", std::move(effort)}});
  }
  std::optional<std::string> goal;
  if (auto read = vm::read_session_goal_node(*store, agent_id); read && *read) goal = **read;
  if (goal) summary["session_goal_preview"] = *goal;
  if (auto progress = vm::session_goal_for_agent(*store, agent_id); progress && *progress) {
    summary["session_goal_progress"] = {{"tool_calls_total", (*progress)->tool_calls_total},
                                        {"assistant_turns", (*progress)->assistant_turns},
                                        {"progress_pct", (*progress)->progress_pct},
                                        {"effort_pct", (*progress)->effort_pct},
                                        {"outcome_pct", (*progress)->outcome_pct}};
  }
  // The goal latches only if it is not blank, tools ran in the last turn or within the cooldown,
  // and the user's last text does not itself read as mission intent.
  summary["session_goal_latched"] =
      activity && goal && !text::trim_white_space(*goal).empty() &&
      session_active_with_tools(*activity) &&
      !runtime::detect_mission_intent(text::trim_white_space(activity->last_user_text));
  return summary;
}

}  // namespace velmiros::api::missions
