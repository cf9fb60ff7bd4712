// The browser tools that act on an agent's session as a whole: browser_session_start (open or
// switch the session's mode), browser_session_status (the session's mode, the default, the
// attach port and whether a browser program is found) and browser_screenshot (the visible page
// stored as a PNG file in the upload folder, answered with the URL that serves it).
#pragma once

#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

ToolResult browser_session_start(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_session_status(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_screenshot(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_browser_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
