// The tools a turn offers to a chat sender the operator has not allowed: only those that act
// neither on this computer, its files, its processes and terminals, nor on other agents, the
// schedule, the configuration or the operator's data (memory, mail, channels). A tool that is
// not named here (a new built-in, an MCP or skill tool) is left out until it is.
#pragma once

#include <memory>

#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

bool tool_allowed_in_guest_turn(const types::ToolDefinition& tool);
// The dispatch refuses every call of another tool with "Tool not available to this sender: "
// and its name, and hands the rest to `inner`.
std::shared_ptr<const ToolDispatch> guest_turn_dispatch(std::shared_ptr<const ToolDispatch> inner);

}  // namespace velmiros::runtime
