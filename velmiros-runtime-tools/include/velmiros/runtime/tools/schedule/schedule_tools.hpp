// The cron and schedule tools: an agent's own jobs in the kernel's cron store, created from the
// full job records (cron_create) or from a plain-words schedule (schedule_create, and
// schedule_action_create for a workspace action), listed and cancelled. Every operation goes
// through the kernel handle, which is bound to the calling agent; a job of another agent is
// never touched.
#pragma once

#include <string_view>

#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools {

ToolResult cron_create(const nlohmann::json& input, const ToolContext& context);
ToolResult cron_list(const nlohmann::json& input, const ToolContext& context);
ToolResult cron_cancel(const nlohmann::json& input, const ToolContext& context);
ToolResult schedule_create(const nlohmann::json& input, const ToolContext& context);
ToolResult schedule_action_create(const nlohmann::json& input, const ToolContext& context);
ToolResult schedule_list(const nlohmann::json& input, const ToolContext& context);
ToolResult schedule_delete(const nlohmann::json& input, const ToolContext& context);

ToolHandler find_schedule_tool(std::string_view name);

}  // namespace velmiros::runtime::tools
