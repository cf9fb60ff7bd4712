// The workspace-action tools: `workspace_action` runs a named action of the contract file
// through the script runner; `workspace_action_set`, `workspace_actions_list` and
// `workspace_action_delete` edit and show the file. Results are compact JSON with keys in
// byte order.
#pragma once

#include <expected>
#include <string>

#include "velmiros/runtime/tools/files/workspace_contract.hpp"
#include "velmiros/runtime/tools/files/workspace_tool_context.hpp"

namespace velmiros::runtime::tools {

// {"expect_status", "timeout_seconds", "url"}, absent values as null.
nlohmann::json health_check_to_json(const WorkspaceActionHealthCheck& check);
// From a JSON object: `url` required; `timeout_seconds` (0 or more) and `expect_status`
// (0 to 65535) optional, null counting as absent. The error text names the faulty member.
std::expected<WorkspaceActionHealthCheck, std::string> deserialize_health_check(
    const nlohmann::json& value);

// The one-shot script runner used when the context brings none: resolves the runner, asks the
// context's exec gate, and runs the script to its end in the child-process layer with an
// environment built for it (a short pass-through list plus the call's `env`; nothing of the
// daemon's own secrets). Daemon mode needs the process manager and is refused here.
ToolOutcome run_script_oneshot(const nlohmann::json& input, const WorkspaceToolContext& context);

ToolOutcome workspace_action(const nlohmann::json& input, const WorkspaceToolContext& context);
ToolOutcome workspace_action_set(const nlohmann::json& input, const WorkspaceToolContext& context);
ToolOutcome workspace_actions_list(const nlohmann::json& input,
                                   const WorkspaceToolContext& context);
ToolOutcome workspace_action_delete(const nlohmann::json& input,
                                    const WorkspaceToolContext& context);

}  // namespace velmiros::runtime::tools
