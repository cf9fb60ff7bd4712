// An agent's current session goal: one semantic node per agent whose plugin data carries the
// progress counters under "session_goal_progress_v1".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The text's lines trimmed and joined with one space, blank lines dropped; a result longer than
// `max` characters keeps its first `max` and gets "…".
std::string collapse_to_single_line(std::string_view text, std::size_t max);

// The agent's goal text as stored, or none (no node, not a fact, or blank).
StoreResult<std::optional<std::string>> read_session_goal_node(GraphMemoryStore& store,
                                                               std::string_view agent_id);
// Sets the goal text (one line of at most 480 characters), keeping the counters.
StoreResult<void> refresh_session_goal(GraphMemoryStore& store, std::string_view agent_id,
                                       std::string_view text);
// Rewrites an existing goal unchanged, so that it is written now.
StoreResult<void> touch_session_goal(GraphMemoryStore& store, std::string_view agent_id);
// Adds tool calls or one assistant turn to the counters of an existing goal; none without one.
StoreResult<std::optional<SessionGoalProgress>> record_session_goal_tool_calls(
    GraphMemoryStore& store, std::string_view agent_id, std::uint32_t count);
StoreResult<std::optional<SessionGoalProgress>> record_session_goal_assistant_turn(
    GraphMemoryStore& store, std::string_view agent_id);
// The goal's progress with its percentages recomputed; none without a goal. Writes nothing.
StoreResult<std::optional<SessionGoalProgress>> session_goal_for_agent(GraphMemoryStore& store,
                                                                       std::string_view agent_id);

// One mission of the agent that is still under way.
struct ActiveMissionSummary {
  std::string mission_id;
  std::string state;  // "awaiting_input", "initializing", "running", "paused", "orchestrator_turn"
  std::string objective_preview;
  std::uint64_t milestone_count = 0;
};
// The printed name of a mission state ("AwaitingInput" ...).
std::string_view mission_state_display(std::string_view wire);
// The agent's (and nobody's) active missions, by mission id in byte order.
StoreResult<std::vector<ActiveMissionSummary>> load_active_missions(GraphStore& store,
                                                                    std::string_view agent_id);

}  // namespace vesk::memory
