// An agent's missions and session goal as the session digest shows them: its active missions
// with their outcome and effort, the session goal's text and progress, and whether the goal
// is latched to the current session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/memory/missions/mission_stats.hpp"

namespace velmiros::api::missions {

// What the caller knows of the agent's current session.
struct SessionActivity {
  std::optional<std::int64_t> last_tool_activity_ms;
  std::string last_user_text;
  bool last_turn_used_tools = false;
};

// {"active_missions", "session_goal_preview", "session_goal_progress",
// "session_goal_latched"}; the empty summary when the agent has no graph database (none is
// created). No failure reaches the caller.
nlohmann::json agent_missions_summary(const std::filesystem::path& home, std::string_view agent_id,
                                      const memory::MissionStatsStore* usage,
                                      const std::optional<SessionActivity>& activity);

}  // namespace velmiros::api::missions
