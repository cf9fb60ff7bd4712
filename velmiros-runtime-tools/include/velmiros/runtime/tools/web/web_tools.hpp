// The web_search and web_fetch tools. With the kernel's web engines in the context they use
// them (configured provider or chain, cache, markdown, envelope); without, web_search reads
// DuckDuckGo's HTML page itself and web_fetch makes one plain GET behind the URL safety gate.
#pragma once

#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

ToolResult web_search(const nlohmann::json& input, const ToolContext& context);
ToolResult web_fetch(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_web_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
