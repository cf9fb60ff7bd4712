// The tools through which agents work with other agents: messages, spawns, listings, searches
// and kills; coordinated task graphs, map-reduce jobs, supervised tasks and delegation; shared
// orchestration variables, the shared task queue, the hand tools and the agent pools. Every
// handler reaches the kernel only through the call's kernel handle, and every message it sends
// carries an orchestration context derived from the caller's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/runtime/tools/tool_error.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"
#include "velmiros/types/tools/capability.hpp"

namespace velmiros::runtime::tools {

// The handler of a tool of this family, or null when no tool of it has that name.
ToolHandler find_agent_tool(std::string_view name);

// An agent id written hyphenated, as 32 digits, in braces or behind "urn:uuid:"; nothing else.
std::optional<base::Uuid> parse_agent_id(std::string_view text);

// One agent as the tools write it: description, id, "provider:model", name, state, tags, tools.
nlohmann::json agent_summary_json(const AgentInfo& agent);

// The requirements of a `required_capabilities` array: tool names as texts, or one-key objects.
std::expected<std::vector<types::Capability>, ToolError> parse_capability_spec(
    const nlohmann::json& entries);

// The orchestration a claimed task was posted in, continued by its claimant; none when the
// task carries no stamp with a trace id.
std::optional<types::OrchestrationContext> claimed_task_orchestration_context(
    const nlohmann::json& claimed, const base::Uuid& claimant);

// {"key": ..., "value": ...} per entry, in the entries' order.
std::vector<nlohmann::json> kv_entries_to_json(
    std::vector<std::pair<std::string, nlohmann::json>> entries);

}  // namespace velmiros::runtime::tools
