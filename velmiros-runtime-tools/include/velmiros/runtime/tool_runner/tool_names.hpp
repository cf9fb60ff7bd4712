// Tool names: the names the dispatcher handles itself, the aliases under which models and
// foreign configurations know them, the name every gate works on, and the small
// classifications by name (risk of an approval request, mission tools, time limits).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmiros::runtime {

// True for the names of the built-in name set (the tools that may earn an "Allow once"
// prompt by name).
bool is_builtin_tool_name(std::string_view name);

// The canonical name of an alias, or nullopt when `name` is no alias.
std::optional<std::string_view> canonical_tool_name(std::string_view name);

// The name every gate and the dispatcher use: a built-in name unchanged, else the canonical
// name of an alias, else the name unchanged.
std::string_view resolve_tool_name(std::string_view name);

enum class ApprovalRiskLevel : std::uint8_t { Low, Medium, High, Critical };

// "low", "medium", "high", "critical".
std::string_view approval_risk_level_text(ApprovalRiskLevel level);

// The risk of an approval or grant request for `name` (compared as given, not resolved).
ApprovalRiskLevel tool_risk_level(std::string_view name);

// The mission tools, aliases included; removed from agents without missions.
bool is_mission_tool_name(std::string_view name);

// The time limit of one call of `name` (exact name; 300 s for every name outside the table).
std::chrono::seconds tool_timeout_secs(std::string_view name);

}  // namespace velmiros::runtime
