// The message layer of the system's own MCP endpoint: plain JSON-RPC 2.0, one message per
// request, no state between requests. The handler answers `tools/call` itself with the same
// reply shapes and hands every other message here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {

nlohmann::json rpc_result_reply(std::optional<nlohmann::json> id, nlohmann::json result);
nlohmann::json rpc_error_reply(std::optional<nlohmann::json> id, std::int64_t code,
                               std::string_view message);
nlohmann::json mcp_tool_list_entries(const std::vector<types::ToolDefinition>& tools);
// initialize, notifications/initialized (null), tools/list; anything else -32601.
nlohmann::json answer_mcp_request(const nlohmann::json& request,
                                  const std::vector<types::ToolDefinition>& tools);
// The reply of a `tools/call` once its tool ran (or was not found: `output` empty and
// `found` false gives the -32602 reply).
nlohmann::json mcp_tool_call_reply(
    const nlohmann::json& request, const std::vector<types::ToolDefinition>& tools,
    const std::function<std::pair<std::string, bool>(const std::string& name,
                                                     const nlohmann::json& arguments)>& run_tool);

}  // namespace velmiros::runtime
