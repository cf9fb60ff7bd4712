// script_detect: which script of the workspace starts the project, read-only: the scored
// entry files of a bounded walk and the scripts of the root's package.json, best first.
#pragma once

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

ToolResult script_detect(const nlohmann::json& input, const ToolContext& context);

}  // namespace velmiros::runtime::tools
