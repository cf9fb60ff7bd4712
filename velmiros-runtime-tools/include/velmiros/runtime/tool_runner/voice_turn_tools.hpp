// The tools a turn of server-transcribed speech does not offer: searching the web, running a
// shell, sending to chat channels, and the VESK and Google Workspace MCP tools, none of which a
// spoken request in the dashboard should set off by itself.
#pragma once

#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

bool tool_allowed_in_voice_turn(const types::ToolDefinition& tool);

}  // namespace velmiros::runtime
