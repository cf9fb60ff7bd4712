// The tools a turn of transcribed speech does not offer.
#include "velmiros/runtime/tool_runner/voice_turn_tools.hpp"

namespace velmiros::runtime {

bool tool_allowed_in_voice_turn(const types::ToolDefinition& tool) {
  const std::string& name = tool.name;
  if (name == "web_search" || name == "shell_exec" || name == "channel_send" ||
      name == "channel_stream") {
    return false;
  }
  return !name.starts_with("mcp_vesk_") && !name.starts_with("mcp_google_workspace_mcp_");
}

}  // namespace velmiros::runtime
