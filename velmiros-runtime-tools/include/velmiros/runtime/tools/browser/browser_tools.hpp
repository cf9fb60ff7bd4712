// The browser tools. On the session as a whole: browser_session_start (open or switch the
// session's mode), browser_session_status (the session's mode, the default, the attach port and
// whether a browser program is found) and browser_screenshot (the visible page stored as a PNG
// file in the upload folder, answered with the URL that serves it). On its page: navigate,
// click, click by text, type, fill, read, snapshot, scroll, wait, run a script, go back, and
// close the session.
#pragma once

#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

ToolResult browser_session_start(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_session_status(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_screenshot(const nlohmann::json& input, const ToolContext& context);

ToolResult browser_navigate(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_click(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_click_text(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_type(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_fill(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_read_page(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_snapshot(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_close(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_scroll(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_wait(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_run_js(const nlohmann::json& input, const ToolContext& context);
ToolResult browser_back(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_browser_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
