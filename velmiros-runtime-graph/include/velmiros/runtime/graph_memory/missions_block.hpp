// The agent's session goal and missions in the system prompt: mission-intent detection over a
// user message, the upkeep of the goal node as the turn goes on, and the SessionGoal,
// ActiveMissions and MissionPromotion blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/env_lookup.hpp"

namespace vesk::memory {
class GraphMemoryStore;
}

namespace velmiros::runtime {

class AgentGraphMemoryWriter;

// `VELMIR_DISABLE_MISSION_INTENT_DETECTION` is "1", "on", "yes" or "true".
bool mission_intent_detection_disabled(const EnvLookup& env = process_env());
// `VELMIR_TOOL_CAPABILITY_COOLDOWN_SEC`, 900 unless it holds an unsigned decimal.
std::uint64_t tool_capability_cooldown_secs(const EnvLookup& env = process_env());

// Whether a user message states a durable objective or asks for multi-step work.
bool detect_mission_intent(std::string_view message, const EnvLookup& env = process_env());

// The phrase tests behind it, over the lowered (ASCII lower-cased) trimmed text.
bool mentions_mission_objective(std::string_view lowered);
bool mentions_multi_step_scope(std::string_view lowered);
bool mentions_step_sequence(std::string_view lowered);
bool mentions_scrape_pipeline(std::string_view lowered);
bool mentions_system_build(std::string_view lowered);
bool is_short_data_gathering_request(std::string_view lowered, std::size_t words);
bool has_list_structure(std::string_view trimmed);

// What the turn's tool gate knows of the session.
struct SessionToolUse {
  std::optional<std::int64_t> last_tool_activity_ms;
  std::optional<std::string> latest_user_text;
  bool last_turn_used_tools = false;
};
bool recent_tool_use(const SessionToolUse& use, const EnvLookup& env = process_env());

// The objective a turn would set as the session goal, if any.
std::optional<std::string> session_goal_candidate(
    std::string_view message, const std::optional<std::string>& latest_user_text,
    bool recent_tool_use, const EnvLookup& env = process_env());

// Keeps the goal current and appends the SessionGoal, ActiveMissions and MissionPromotion
// blocks to `prompt`. The goal a recall just read for it (below) stands for its first read of
// the goal while that read stands (recall_read_stands).
void build_active_missions_block(AgentGraphMemoryWriter& writer, std::string_view message,
                                 const std::optional<SessionToolUse>& tool_use, std::string& prompt,
                                 bool mission_enabled, bool writes_allowed);
// Reads the session goal in a recall's snapshot (its own read transaction, or the write
// transaction it found open when `in_open_transaction`) and keeps it with the writer for the
// missions block that follows.
void recall_session_goal(AgentGraphMemoryWriter& writer, vesk::memory::GraphMemoryStore& store,
                         bool in_open_transaction);
// Counts the tool calls of one model response into an open goal.
void build_session_goal_line(AgentGraphMemoryWriter& writer, std::uint32_t tool_calls);
// Counts the assistant turn, and sets a goal after a tool-heavy turn that had none.
void finalize_session_goal_turn(AgentGraphMemoryWriter& writer, std::string_view message,
                                std::uint32_t tool_calls);

inline constexpr std::string_view kMissionPromotionBlock =
    "\n\n## MissionPromotion\nThis turn looks like a durable multi-step objective and no graph "
    "mission is active yet.\n1. Confirm with the user before creating a mission graph.\n2. Use "
    "`vesk_mission_plan` + `vesk_mission_validate`, then `POST /api/missions` with "
    "`auto_enable: true`.\n3. Use `ask_user` when scope or ownership is unclear.\nDo **not** "
    "create a mission silently without user confirmation.";

}  // namespace velmiros::runtime
