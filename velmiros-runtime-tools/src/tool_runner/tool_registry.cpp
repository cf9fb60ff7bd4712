// The cross-family lookup: each family keeps its own name table.
#include "velmiros/runtime/tool_runner/tool_registry.hpp"

#include "velmiros/runtime/mission_tools/mission_tool_handlers.hpp"

#include "velmiros/runtime/tools/a2a/a2a_tools.hpp"
#include "velmiros/runtime/tools/agents/agent_tools.hpp"
#include "velmiros/runtime/tools/browser/browser_tools.hpp"
#include "velmiros/runtime/tools/channels/channel_tools.hpp"
#include "velmiros/runtime/tools/documents/document_tools.hpp"
#include "velmiros/runtime/tools/email/email_tools.hpp"
#include "velmiros/runtime/tools/files/workspace_tools.hpp"
#include "velmiros/runtime/tools/mcp/mcp_resource_tool.hpp"
#include "velmiros/runtime/tools/media/media_tools.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"
#include "velmiros/runtime/tools/schedule/schedule_tools.hpp"
#include "velmiros/runtime/tools/system/system_tools.hpp"
#include "velmiros/runtime/tools/terminal/terminal_tools.hpp"
#include "velmiros/runtime/tools/web/web_tools.hpp"

namespace velmiros::runtime::tools {

ToolHandler find_tool(std::string_view name) {
  for (auto find : {&find_workspace_tool, &find_agent_tool, &find_document_tool, &find_process_tool,
                    &find_web_tool, &find_schedule_tool, &find_system_tool, &find_a2a_tool,
                    &find_browser_tool, &find_terminal_tool, &find_media_tool, &find_channel_tool,
                    &find_email_tool, &find_mcp_resource_tool, &mission::find_mission_tool}) {
    if (ToolHandler handler = find(name)) return handler;
  }
  return nullptr;
}

}  // namespace velmiros::runtime::tools
