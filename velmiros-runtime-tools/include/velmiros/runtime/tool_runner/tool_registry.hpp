// One lookup of a tool handler by its name across every tool family, for the dispatcher.
#pragma once

#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

// The handler of a file, memory, knowledge, workspace-action, process, shell, script, patch or
// container tool, or null when no tool has that name.
ToolHandler find_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
