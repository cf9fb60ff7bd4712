// The handlers of the process, shell, script, patch and container tools, each routed to by its
// tool name: input JSON and the call's context in, a text for the model or an error text out.
#pragma once

#include <chrono>
#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

ToolResult process_start(const nlohmann::json& input, const ToolContext& context);
ToolResult process_poll(const nlohmann::json& input, const ToolContext& context);
ToolResult process_list(const nlohmann::json& input, const ToolContext& context);
ToolResult process_write(const nlohmann::json& input, const ToolContext& context);
ToolResult process_kill(const nlohmann::json& input, const ToolContext& context);
ToolResult shell_exec(const nlohmann::json& input, const ToolContext& context);
ToolResult script_run(const nlohmann::json& input, const ToolContext& context);
ToolResult apply_patch(const nlohmann::json& input, const ToolContext& context);
ToolResult docker_exec(const nlohmann::json& input, const ToolContext& context);

// The handler of a tool name of this family, or null.
ToolHandler find_process_tool(std::string_view name);

// The longest wait shell_exec accepts for one command.
inline constexpr std::uint64_t kShellExecMaxTimeoutSecs = 300;

// Output of a run-to-end child, decoded and cut for the model: at most `limit` bytes at a
// character boundary, then "...\n[truncated, N total bytes]" (N counts every byte the child
// wrote, the ones not kept included).
std::string capped_output_text(std::string_view captured, std::size_t total_bytes,
                               std::size_t limit, std::string_view marker_format);

}  // namespace velmiros::runtime::tools
