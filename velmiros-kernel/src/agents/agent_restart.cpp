// Restarting an agent: its running turn stopped, its state set to running, and for an agent that
// had stopped everything a running agent has (grants, quota, triggers, schedule loop) set up again.
#include <variant>

#include "velmiros/kernel/agents/agent_table.hpp"

namespace velmiros::kernel {

// Stops the agent's turn and sets its state before anything else, then rebuilds the rest for an
// agent that was not running. An unknown id fails before the turn is touched.
KernelResult<AgentTable::Restarted> AgentTable::restart_agent(const AgentId& id) {
  auto entry = registry_.agent_entry_snapshot(id);
  if (!entry) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  // Pairs the state from before the restart with whether a turn was really cancelled.
  Restarted out{entry->state, cancel_agent_run(id)};
  if (auto set = registry_.set_agent_state(id, types::AgentState::Running); !set) {
    return std::unexpected(set.error());
  }
  // The snapshot is tested, because the registry already says Running at this point.
  if (entry->state == types::AgentState::Running) return out;
  const auto& manifest = entry->manifest;
  // Grants and quota are filled in only where missing, so an existing quota keeps its counts and
  // window.
  if (granted_capabilities(id).empty())
    grant_capabilities(id, derive_manifest_capabilities(manifest));
  if (!agent_quota(id)) register_agent_quota(id, manifest.resources);
  // Old triggers and the old loop go first, so the registration below does not add to them.
  if (services_.remove_agent_triggers) services_.remove_agent_triggers(id);
  if (services_.stop_background_loop) services_.stop_background_loop(id);
  if (services_.register_proactive_triggers &&
      !std::holds_alternative<types::ScheduleMode::Reactive>(manifest.schedule.value)) {
    services_.register_proactive_triggers(id, entry->name, manifest.schedule);
  } else {
    register_proactive(id, manifest);
  }
  return out;
}

runtime::HandleResult<bool> AgentTable::request_approval(std::string agent_id,
                                                         std::string tool_name,
                                                         std::string summary) const {
  if (!services_.request_approval) {
    return std::unexpected(
        runtime::KernelHandleError::unavailable("no approval channel is connected"));
  }
  return services_.request_approval(std::move(agent_id), std::move(tool_name), std::move(summary));
}

}  // namespace velmiros::kernel
