// The channel tools: channels_list (which chat adapters run and how to address them),
// channel_send (a text, an image or file by URL, or a workspace file to a recipient) and
// channel_stream (one progress text). They send only through the kernel handle.
#pragma once

#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

// The MIME type a local file is sent with, from its extension.
std::string_view channel_file_mime(std::string_view file_name);

ToolResult channels_list(const nlohmann::json& input, const ToolContext& context);
ToolResult channel_send(const nlohmann::json& input, const ToolContext& context);
ToolResult channel_stream(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_channel_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
