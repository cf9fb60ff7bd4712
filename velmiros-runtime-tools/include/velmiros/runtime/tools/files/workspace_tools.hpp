// The names under which the workspace tools are offered, each with its handler, for the tool
// dispatcher to route a call by name.
#pragma once

#include <span>
#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

struct NamedWorkspaceTool {
  std::string_view name;
  ToolHandler handler;
};

// file_read, file_list, file_write, memory_store, memory_recall, memory_list,
// knowledge_add_entity, knowledge_add_relation, knowledge_query, workspace_action,
// workspace_action_set, workspace_actions_list, workspace_action_delete, script_detect.
std::span<const NamedWorkspaceTool> workspace_tools();

// The handler of a tool name, or null when the name is none of these tools.
ToolHandler find_workspace_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
