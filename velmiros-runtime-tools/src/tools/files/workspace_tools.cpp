// The name table of the workspace tools.
#include "velmiros/runtime/tools/files/workspace_tools.hpp"

#include <algorithm>
#include <array>

#include "velmiros/runtime/tools/files/file_tools.hpp"
#include "velmiros/runtime/tools/files/memory_tools.hpp"
#include "velmiros/runtime/tools/files/script_detect.hpp"
#include "velmiros/runtime/tools/files/workspace_action_tools.hpp"

namespace velmiros::runtime::tools {

namespace {

// Maps the name of each workspace tool to its handler, for listing through a span and for lookup
// by name. The array's size is written out and must follow the rows: one row too many does not
// compile, and one too few leaves an entry with an empty name.
constexpr std::array<NamedWorkspaceTool, 14> kTools = {{
    {"file_read", file_read},
    {"file_list", file_list},
    {"file_write", file_write},
    {"memory_store", memory_store},
    {"memory_recall", memory_recall},
    {"memory_list", memory_list},
    {"knowledge_add_entity", knowledge_add_entity},
    {"knowledge_add_relation", knowledge_add_relation},
    {"knowledge_query", knowledge_query},
    {"workspace_action", workspace_action},
    {"workspace_action_set", workspace_action_set},
    {"workspace_actions_list", workspace_actions_list},
    {"workspace_action_delete", workspace_action_delete},
    {"script_detect", script_detect},
}};

}  // namespace

// The span refers to the constant table, so it stays valid for the whole run.
std::span<const NamedWorkspaceTool> workspace_tools() {
  return kTools;
}

ToolHandler find_workspace_tool(std::string_view name) {
  // The name must match exactly, including case. An unknown name gives a null handler, which the
  // caller has to test before calling.
  auto found = std::ranges::find(kTools, name, &NamedWorkspaceTool::name);
  return found == kTools.end() ? nullptr : found->handler;
}

}  // namespace velmiros::runtime::tools
