// The workspace-action tools: `workspace_action` runs a named action of the contract file
// through the script runner; `workspace_action_set`, `workspace_actions_list` and
// `workspace_action_delete` edit and show the file. Results are compact JSON with keys in
// byte order.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "velmiros/runtime/tools/files/workspace_contract.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

// The script tool a workspace action is handed to; `workspace_action` hands it to `script_run`.
using ScriptRunHandler =
    std::function<ToolResult(const nlohmann::json& input, const ToolContext& context)>;

// The stored action merged with the call's overrides, run through `script_runner`, and the
// runner's answer tagged with the action's name and contract path.
ToolResult run_workspace_action(const nlohmann::json& input, const ToolContext& context,
                                const ScriptRunHandler& script_runner);

ToolResult workspace_action(const nlohmann::json& input, const ToolContext& context);
ToolResult workspace_action_set(const nlohmann::json& input, const ToolContext& context);
ToolResult workspace_actions_list(const nlohmann::json& input, const ToolContext& context);
ToolResult workspace_action_delete(const nlohmann::json& input, const ToolContext& context);

}  // namespace velmiros::runtime::tools
