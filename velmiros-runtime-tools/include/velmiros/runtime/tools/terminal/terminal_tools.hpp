// operator_terminal_snapshot (the calling agent's shared terminal, its output tail redacted)
// and terminal_propose_command (a shell command for the operator to approve, typed into the
// agent's terminal only after approval). Both act for the calling agent alone.
#pragma once

#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

ToolResult operator_terminal_snapshot(const nlohmann::json& input, const ToolContext& context);
ToolResult terminal_propose_command(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_terminal_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
