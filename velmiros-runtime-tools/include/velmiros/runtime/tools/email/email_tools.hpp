// The e-mail tools: email_read, email_search, email_draft, email_send and email_reply, each a
// call of one tool on a connected MCP e-mail server (a server whose name holds "gmail",
// "outlook" or "email"), named by the server's name and the tool's suffix.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

// True when the lower-cased name holds "gmail", "outlook" or "email".
bool is_email_server_name(std::string_view name);

// The first e-mail server whose lower-cased name holds the lower-cased `provider`, else the
// first e-mail server; none when no server qualifies.
std::optional<std::string> select_email_server(const std::vector<std::string>& servers,
                                               const std::optional<std::string>& provider);

ToolResult email_read(const nlohmann::json& input, const ToolContext& context);
ToolResult email_search(const nlohmann::json& input, const ToolContext& context);
ToolResult email_draft(const nlohmann::json& input, const ToolContext& context);
ToolResult email_send(const nlohmann::json& input, const ToolContext& context);
ToolResult email_reply(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_email_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
