// The kernel's tool dispatch: every turn's tool call goes through the runtime's dispatcher with
// the agent's own workspace and exec policy, the kernel's memory substrate, one process manager
// for the daemon, and the kernel handle's approvals (which refuse what needs a human until a
// channel to one is connected, so a tool the policy names never runs unasked).
#include <memory>
#include <string>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"
#include "velmiros/runtime/tools/process/process_manager.hpp"

namespace velmiros::kernel {

void Kernel::install_builtin_tool_dispatch() {
  std::weak_ptr<Kernel> weak = weak_from_this();
  // The daemon's one registry of tool-started children, the one the kernel handle offers too.
  auto child_pids = agents_->child_processes();
  auto processes = std::make_shared<runtime::tools::ProcessManager>(child_pids);
  processes_ = processes;
  const auto time_limits = runtime::make_tool_dispatch({}).time_limit;
  runtime::ToolDispatch dispatch;
  dispatch.execute = [weak, child_pids, processes](
                         const runtime::ToolCall& call,
                         const runtime::ToolCallContext& context) -> runtime::ToolExecution {
    auto kernel = weak.lock();
    if (!kernel) return {"Error: the kernel is shutting down", true};
    runtime::ToolRunContext base;
    base.grants = context.tool_grants;
    base.tools.substrate = kernel->memory();
    base.tools.process_manager = processes;
    base.tools.child_pids = child_pids;
    base.tools.home_dir = kernel->config().home_dir;
    if (kernel->mcp()) base.mcp_connections = kernel->mcp()->connections();
    const auto id = base::parse_uuid(context.caller_agent_id);
    // The approvals are the kernel's own handle, whatever handle the turn was given.
    base.approvals = kernel->agents().handle_for(id);
    if (id) {
      if (auto entry = kernel->agents().registry().agent_entry_snapshot(*id)) {
        base.tools.workspace_root = entry->manifest.workspace;
        base.tools.exec_policy = entry->manifest.exec_policy;
      }
    }
    return runtime::make_tool_dispatch(std::move(base)).execute(call, context);
  };
  dispatch.time_limit = time_limits;
  set_tool_dispatch(std::make_shared<const runtime::ToolDispatch>(std::move(dispatch)));
}

}  // namespace velmiros::kernel
