// Which tools a turn offers the model: the sticky workflow a user pinned to the session (its
// reading, expiry and slash commands), the turn's allow list, and the deterministic
// tool set that requests about the agent language get; and the tool surface of the planner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/drivers/workflow_sticky_state.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/tool_list.hpp"
#include "velmiros/types/agents/manifest_metadata.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

// Members may be missing; unknown members are ignored; a member of the wrong type makes the
// value unreadable (none).
std::optional<WorkflowStickyState> workflow_sticky_state_from_json(
    const std::optional<nlohmann::json>& stored);
// `reason` and `expires_at_unix_ms` are left out when absent.
nlohmann::json workflow_sticky_state_to_json(const WorkflowStickyState& state);

// Removes a stored value that cannot be read or whose expiry lies before `now_unix_ms`. A
// negative `now_unix_ms` (a clock before the epoch) expires nothing.
void expire_workflow_sticky_state(std::optional<nlohmann::json>& stored, std::int64_t now_unix_ms);

enum class StickyCommand : std::uint8_t { None, On, Off };
// "/sticky on", "/workflow on" / "/sticky off|clear", "/workflow off|clear"; the whole text,
// trimmed, any ASCII case.
StickyCommand sticky_command(std::string_view user_text);

// The state that "/sticky on" stores.
WorkflowStickyState sticky_state_for_slash_on(
    const std::vector<types::ToolDefinition>& available_tools);

// The 19 tools a deterministic tool patch allows, in order.
const std::vector<std::string>& deterministic_tool_set();

bool infer_tool_patch_disabled(const EnvLookup& env = process_env());
// Whether the text names the agent language or its MCP tools (the patterns of
// VELMIR_INFER_D_GATE_PATTERNS, else ".vesk", the word "vesk", "mcp_vesk", "mcp_vesk_").
bool d_gate_matches(std::string_view text, const EnvLookup& env = process_env());

void apply_sticky_tool_restriction(std::vector<std::string>& names,
                                   const std::optional<WorkflowStickyState>& sticky);

// The names of the tools offered in an ordinary turn.
std::vector<std::string> effective_tool_names(
    bool tools_suppressed, const std::vector<std::string>& available, std::string_view user_text,
    const std::optional<std::vector<std::string>>& allow_list,
    const std::optional<WorkflowStickyState>& sticky, const EnvLookup& env = process_env());

struct PlannerToolPatch {
  std::vector<std::string> names;
  // {"mode":"deterministic"} when the deterministic patch applies.
  std::optional<nlohmann::json> patch;
};

// The planner path's tools: `last_user_text` is the content of the request's last message whose
// role is exactly "user" (none when there is none).
PlannerToolPatch planner_tool_patch(const std::vector<std::string>& available,
                                    const std::optional<std::string>& last_user_text,
                                    const std::optional<WorkflowStickyState>& sticky,
                                    const EnvLookup& env = process_env());

std::vector<types::ToolDefinition> select_tool_definitions(
    const std::vector<types::ToolDefinition>& definitions, const std::vector<std::string>& names);
// The same selection from a shared list: the list itself, still shared, when every definition
// is named.
ToolList select_tool_list(const ToolList& definitions, const std::vector<std::string>& names);

// `vesk_tool_surface`, else `tool_surface`, of the agent's metadata.
std::optional<nlohmann::json> infer_tool_surface(const types::ManifestMetadata& metadata);

}  // namespace velmiros::runtime
