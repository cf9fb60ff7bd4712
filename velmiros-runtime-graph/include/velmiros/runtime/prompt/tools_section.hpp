// The "## Your Tools" section of the system prompt: the granted tools grouped by category, each
// with a one-line hint. Native tool calling carries the full definitions; this is the overview
// the model reads, and a large MCP group is replaced by counts so that the prompt stays small.
#pragma once

#include <string>
#include <string_view>

#include "velmiros/runtime/prompt/granted_tools.hpp"

namespace velmiros::types {
struct ToolDefinition;
}

namespace velmiros::runtime {

// The empty text for an empty list. The texts of the last lists asked for are kept: every turn
// of an agent asks with the same list.
std::string tools_section(const GrantedTools& granted_tools);
// The same text, made afresh.
std::string build_tools_section(const GrantedTools& granted_tools);

// One of: Agents, Browser, Docker, Files, MCP, Media, Memory, Other, Processes,
// "Scheduling & channels", Shell, Skills, Web.
std::string_view tool_category(std::string_view tool_name);

// The tool's hint, or the empty text.
std::string_view tool_hint(std::string_view tool_name);

// False for the tools that a turn of transcribed speech is not offered: web_search,
// shell_exec, channel_send, channel_stream and the VESK and Google Workspace MCP tools.
bool survives_tool_strip(std::string_view tool_name);
// The same for a tool definition; only its name is read.
bool survives_tool_strip(const types::ToolDefinition& tool);

}  // namespace velmiros::runtime
