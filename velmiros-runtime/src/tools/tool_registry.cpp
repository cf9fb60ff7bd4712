// The cross-family lookup: each family keeps its own name table.
#include "velmiros/runtime/tools/tool_registry.hpp"

#include "velmiros/runtime/tools/documents/document_tools.hpp"
#include "velmiros/runtime/tools/files/workspace_tools.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"

namespace velmiros::runtime::tools {

ToolHandler find_tool(std::string_view name) {
  if (ToolHandler handler = find_workspace_tool(name)) return handler;
  if (ToolHandler handler = find_document_tool(name)) return handler;
  return find_process_tool(name);
}

}  // namespace velmiros::runtime::tools
