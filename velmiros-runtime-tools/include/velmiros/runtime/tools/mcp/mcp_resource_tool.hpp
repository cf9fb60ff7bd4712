// The mcp_resource_read tool: one resource of a connected MCP server as bounded text, paged by
// character offset.
#pragma once

#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/runtime/tools/tool_error.hpp"

namespace velmiros::runtime::tools {

// The text of a resources/read result as the tool shows it: its items joined, blobs as
// placeholders, the first `offset` characters dropped and the rest cut to `max_bytes`.
std::expected<std::string, ToolError> resource_read_text(const nlohmann::json& result,
                                                         std::size_t offset, std::size_t max_bytes,
                                                         bool allow_binary);

ToolResult mcp_resource_read(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_mcp_resource_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
