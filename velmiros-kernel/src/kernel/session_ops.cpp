// The kernel's answers to the agent routes that look at one agent: its stored sessions with the
// current one marked, their reset and deletion, the skills and MCP servers it can be given, and
// the exact tool list its next turn offers the model.
#include <nlohmann/json.hpp>

#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/runtime/graph_memory/project_skill_node.hpp"
#include "velmiros/runtime/tool_runner/mission_tools.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"

namespace velmiros::kernel {

KernelOpResult<std::vector<nlohmann::json>> Kernel::agent_session_summaries(
    const AgentId& id) const {
  auto entry = agents_->registry().agent_entry_snapshot(id);
  if (!entry) return std::unexpected(KernelError::agent_not_found(base::to_string(id)));
  auto sessions = memory_->sessions().list_agent_sessions(id);
  if (!sessions) return std::unexpected(from_memory_error(sessions.error()));
  const std::string current = base::to_string(entry->session_id);
  for (auto& session : *sessions) {
    auto sid = session.find("session_id");
    session["active"] = sid != session.end() && sid->is_string() && *sid == current;
  }
  return std::move(*sessions);
}

std::vector<types::ToolDefinition> Kernel::mcp_tool_definitions() const {
  if (!mcp_) return {};
  return mcp_->tools();
}

std::vector<std::string> Kernel::mcp_server_names() const {
  std::vector<std::string> names;
  if (!mcp_) {
    for (const auto& server : config().mcp_servers) names.push_back(server.name);
    return names;
  }
  for (const auto& server : mcp_->effective_servers()) names.push_back(server.name);
  return names;
}

std::optional<std::vector<types::ToolDefinition>> Kernel::effective_llm_tool_definitions(
    const AgentId& id) const {
  auto entry = agents_->registry().agent_entry_snapshot(id);
  if (!entry) return std::nullopt;
  // Without a dispatch no tool call could run, so a turn offers none.
  if (!std::atomic_load(&turn_state_->tool_dispatch)) {
    return std::vector<types::ToolDefinition>{};
  }
  // The same workspace and project skills a turn of the agent would load, and the same traces
  // of the project-local ones in its memory graph.
  std::vector<std::string> project_skills;
  const SkillService::SnapshotTurn listing{
      .agent_id = base::to_string(id), .project_skills = &project_skills, .listing = true};
  auto snapshot = skills_->snapshot(entry->manifest.workspace, &listing);
  if (entry->manifest.workspace) {
    for (const auto& name : project_skills) {
      // A missing trace changes nothing for the list.
      (void)runtime::record_project_skill_node(config().home_dir, listing.agent_id, name,
                                               *entry->manifest.workspace);
    }
  }
  return effective_llm_tool_definitions(id, skills_->summaries_of(snapshot));
}

std::optional<std::vector<types::ToolDefinition>> Kernel::effective_llm_tool_definitions(
    const AgentId& id, std::shared_ptr<const std::vector<SkillSummary>> skills) const {
  if (!std::atomic_load(&turn_state_->tool_dispatch)) {
    if (!agents_->registry().agent_entry_snapshot(id)) return std::nullopt;
    return std::vector<types::ToolDefinition>{};
  }
  ToolSources sources;
  sources.builtins = runtime::available_tool_definitions();
  sources.mcp_tools = mcp_tool_definitions();
  sources.skills = std::move(skills);
  sources.browser_enabled = config().browser.enabled;
  // Kept only for an agent whose manifest takes part in missions.
  sources.mission_tools = runtime::mission_tool_definitions();
  return agents_->effective_llm_tool_definitions(id, std::move(sources));
}

std::optional<runtime::ToolList> Kernel::turn_tool_list(
    const AgentId& id, std::shared_ptr<const std::vector<SkillSummary>> skills) const {
  if (!std::atomic_load(&turn_state_->tool_dispatch)) {
    if (!agents_->registry().agent_entry_snapshot(id)) return std::nullopt;
    return runtime::ToolList{};
  }
  // Only the shared registry's summaries stay the same list from turn to turn; a list made from
  // a turn's private snapshot is not kept.
  const bool shared_skills = !skills || skills_->are_shared_summaries(skills);
  const bool browser_enabled = config().browser.enabled;
  const ToolListBasis basis{skills, mcp_ ? mcp_->tools_version() : 0, browser_enabled};
  return agents_->turn_tool_list(
      id, basis,
      [&] {
        ToolSources sources;
        sources.builtins = runtime::available_tool_definitions();
        sources.mcp_tools = mcp_tool_definitions();
        sources.skills = skills;
        sources.mission_tools = runtime::mission_tool_definitions();
        sources.browser_enabled = browser_enabled;
        return sources;
      },
      shared_skills);
}

KernelOpResult<void> Kernel::reset_agent_session(const AgentId& id) {
  auto lock = lock_agent_turns(id);
  if (!lock) return std::unexpected(lock.error());
  return agents_->reset_session(id);
}

KernelOpResult<void> Kernel::clear_agent_history(const AgentId& id) {
  auto lock = lock_agent_turns(id);
  if (!lock) return std::unexpected(lock.error());
  return agents_->clear_agent_history(id);
}

KernelOpResult<void> Kernel::delete_session(const base::Uuid& session_id) {
  auto stored = memory_->sessions().get_session(session_id);
  if (!stored) return std::unexpected(from_memory_error(stored.error()));
  std::optional<base::FifoMutex::Guard> lock;
  if (*stored) {
    auto held = lock_agent_turns((*stored)->agent_id);
    if (!held) return std::unexpected(held.error());
    lock.emplace(std::move(*held));
  }
  if (auto removed = memory_->sessions().delete_session(session_id); !removed) {
    return std::unexpected(from_memory_error(removed.error()));
  }
  return {};
}

KernelOpResult<void> Kernel::set_agent_skills(const AgentId& id, std::vector<std::string> skills) {
  return agents_->set_agent_skills(id, std::move(skills), skills_->names());
}

KernelOpResult<void> Kernel::set_agent_mcp_servers(const AgentId& id,
                                                   std::vector<std::string> servers) {
  return agents_->set_agent_mcp_servers(id, std::move(servers), mcp_server_names());
}

}  // namespace velmiros::kernel
