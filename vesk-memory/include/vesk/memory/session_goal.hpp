// An agent's current session goal: one semantic node per agent whose plugin data carries the
// progress counters under "session_goal_progress_v1".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

inline constexpr std::string_view kSessionGoalProgressKey = "session_goal_progress_v1";

struct SessionGoalProgress {
  std::uint32_t tool_calls_total = 0;
  std::uint32_t assistant_turns = 0;
  std::uint8_t progress_pct = 0;  // 0 to 95
  std::uint8_t effort_pct = 0;    // 0 to 95
  std::uint8_t outcome_pct = 0;   // 0 to 92
  bool operator==(const SessionGoalProgress&) const = default;
};
VELMIROS_RECORD(SessionGoalProgress, tool_calls_total, assistant_turns, progress_pct, effort_pct,
                outcome_pct)
inline RecordRules velmiros_record_rules(const SessionGoalProgress*) {
  return {.required = {"tool_calls_total", "assistant_turns"}};
}

// The three percentages from the two counters, in saturating 32-bit arithmetic.
SessionGoalProgress session_goal_percentages(SessionGoalProgress progress);

// The agent's one session-goal node: the name-based (SHA-1) UUID of the agent id.
Uuid session_goal_node_id(std::string_view agent_id);

// The record in the plugin data, or the all-zero record when there is none that reads.
SessionGoalProgress read_session_goal_progress(const std::optional<Value>& plugin_data);
// The plugin data object with the record under its key; other keys stay.
Value merge_session_goal_progress(const std::optional<Value>& plugin_data,
                                  const SessionGoalProgress& progress);

// Rewrites the session-goal node with the goal text and the record (none: no plugin data).
StoreResult<Uuid> update_session_goal_progress(GraphMemoryStore& store, std::string_view agent_id,
                                               const Uuid& node_id, std::string_view goal,
                                               const std::optional<SessionGoalProgress>& progress);

}  // namespace vesk::memory
