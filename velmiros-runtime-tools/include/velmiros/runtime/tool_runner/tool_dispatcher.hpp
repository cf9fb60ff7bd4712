// The tool dispatcher: one tool call by name, through name resolution, the MCP routing of
// shell commands, the capability gate with its one-time grants and the human-approval gate,
// to the handler of the tool's family, with the shell and URL checks of the arms. Every
// outcome, a refusal included, is a result for the model, never an error of the call.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/approvals/tool_approvals.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/tool_runner/capability_gate.hpp"
#include "velmiros/runtime/tool_runner/trajectory_frame.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"

namespace velmiros::memory {
struct ConversationRunHandle;
}

namespace velmiros::runtime {

class McpConnectionList;

// Everything one call is given besides its id, name and input.
struct ToolRunContext {
  // Absent: no identity (calls of the MCP endpoint); such calls run under an exec policy that
  // denies every command.
  std::optional<std::string> caller_agent_id;
  // The calling turn's chat session; none outside a turn (the language server's calls then
  // carry no remembered wizard state).
  std::optional<base::Uuid> session_id;
  // Absent: unrestricted. Present (even empty): the capability gate runs.
  std::optional<std::vector<std::string>> allowed_tools;
  // The kernel handle implements them; none: the approval gate does not run.
  std::shared_ptr<ToolApprovals> approvals;
  // The kernel as the agent tools reach it; none: those tools have no kernel.
  SharedKernelHandle kernel;
  // The turn's orchestration context; none for calls outside one (the MCP endpoint's).
  SharedOrchestration orchestration_context;
  std::shared_ptr<ToolGrantStore> grants;
  // True when an enabled skill provides a tool of that name; none: no skills.
  std::function<bool(std::string_view)> skill_provides;
  // Runs the tool of the skill that provides it (content and error flag); none when no skill
  // does, or no skills.
  std::function<std::optional<std::pair<std::string, bool>>(std::string_view,
                                                            const nlohmann::json&)>
      skill_tools;
  // What the handlers receive; agent_id, exec_policy and stop are set per call.
  tools::ToolContext tools;
  // Hold the caller's time limit of the call while a human decides, and start it again once
  // the decision has come.
  std::function<void()> hold_time_limit;
  std::function<void()> restart_time_limit;
  // Where the call leaves its trajectory step; none: no step.
  std::optional<TrajectorySlot> trajectory;
  // Where the dispatcher reads its switches.
  EnvLookup env = process_env();
  // The turn's conversation telemetry; none: no tool events are written.
  std::shared_ptr<memory::ConversationRunHandle> telemetry;
  // The kernel's live MCP connections; none: tools named mcp_* have no server.
  std::shared_ptr<const McpConnectionList> mcp_connections;
};

struct ToolCallResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
};

// Texts of the dispatcher's own refusals.
inline constexpr std::string_view kCapabilityDetail = "tool not in allowed_tools capability list";
inline constexpr std::string_view kAutoRoutedDetail = "auto-routed MCP tool not in allowed_tools";

ToolCallResult execute_tool(std::string_view tool_use_id, std::string_view tool_name,
                            const nlohmann::json& input, const ToolRunContext& context);

// Whether the dispatcher asks a human before a call of `name` (a resolved tool name) runs: the
// tools the approval policy names, git_rollback always, a tool that runs commands whenever
// shell_exec would ask, one that changes files whenever file_write would; none of this for a
// command tool under an exec policy that grants an unrestricted shell.
bool tool_call_needs_approval(std::string_view name, ToolApprovals& approvals,
                              const std::optional<types::ExecPolicy>& exec_policy);

// The seam of the agent loops: every call goes through execute_tool with `base` filled in
// from the loop's call context (offered tools as the allowed list, the caller, the children's
// variables, the stop token), and each call's time limit is tool_timeout_secs of its name.
ToolDispatch make_tool_dispatch(ToolRunContext base);

}  // namespace velmiros::runtime
