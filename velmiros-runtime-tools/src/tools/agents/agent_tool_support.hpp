// What the handlers of the agent tools share: the kernel-handle requirement, the caller's
// orchestration context and the contexts derived from it, the two guards of a send, and the
// pretty JSON of their results.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/tools/agents/agent_tools.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::runtime::tools::agent_tools {

inline std::unexpected<std::string> no_kernel() {
  return std::unexpected(std::string(kKernelHandleMissing));
}

inline std::unexpected<std::string> missing_parameter(std::string_view name) {
  return std::unexpected(fmt::format("Missing '{}' parameter", name));
}

inline std::optional<types::OrchestrationContext> caller_context(const ToolContext& context) {
  return current_orchestration_context(context.orchestration_slot);
}

// The caller's id when the call has one that reads as an agent id.
inline std::optional<base::Uuid> caller_id(const ToolContext& context) {
  if (!context.agent_id) return std::nullopt;
  return parse_agent_id(*context.agent_id);
}

// The context of a message to `receiver`: a child of the caller's context, or of a fresh one
// rooted at `orchestrator`.
inline types::OrchestrationContext context_toward(
    const std::optional<types::OrchestrationContext>& current, const base::Uuid& orchestrator,
    const base::Uuid& receiver) {
  auto base = current ? *current
                      : new_root_orchestration_context(orchestrator,
                                                       {types::OrchestrationPattern::AdHoc{}});
  return child_orchestration_context(std::move(base), receiver);
}

// True when the caller's orchestration has used up its wall-clock budget.
inline bool budget_exhausted(const std::optional<types::OrchestrationContext>& current) {
  return current && current->remaining_budget_ms && *current->remaining_budget_ms == 0;
}

// Two spaces a level; a text that is not UTF-8 is the writer's error.
inline ToolResult pretty_json(const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("Serialize error: ") + error.what());
  }
}

// The id of an agent text for a call chain: the resolved one, or a random stand-in (the send
// itself then reports that the agent is unknown).
inline base::Uuid chain_id(KernelHandle& kernel, const std::string& agent) {
  auto resolved = kernel.resolve_agent(agent);
  return resolved ? *resolved : base::new_uuid_v4();
}

// Handlers of the files of this family.
ToolResult agent_send(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_spawn(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_list(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_kill(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_find(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_coordinate(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_map_reduce(const nlohmann::json& input, const ToolContext& context);
ToolResult orchestration_shared_merge(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_supervise(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_find_capabilities(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_delegate(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_pool_list(const nlohmann::json& input, const ToolContext& context);
ToolResult agent_pool_spawn(const nlohmann::json& input, const ToolContext& context);
ToolResult task_post(const nlohmann::json& input, const ToolContext& context);
ToolResult task_claim(const nlohmann::json& input, const ToolContext& context);
ToolResult task_complete(const nlohmann::json& input, const ToolContext& context);
ToolResult task_list(const nlohmann::json& input, const ToolContext& context);
ToolResult hand_list(const nlohmann::json& input, const ToolContext& context);
ToolResult hand_status(const nlohmann::json& input, const ToolContext& context);
ToolResult hand_activate(const nlohmann::json& input, const ToolContext& context);
ToolResult hand_deactivate(const nlohmann::json& input, const ToolContext& context);

}  // namespace velmiros::runtime::tools::agent_tools
