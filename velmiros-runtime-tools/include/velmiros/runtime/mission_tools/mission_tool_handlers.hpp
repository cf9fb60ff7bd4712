// The six mission tools as the dispatcher runs them (mission_dispatch, mission_handoff_record,
// mission_assertion_check, git_snapshot, git_rollback, ask_user), and the review features a
// milestone gets once its work is finished.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/mission_tools/mission_tool_error.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::runtime::mission {

// The handler of a mission tool, or null for another name.
tools::ToolHandler find_mission_tool(std::string_view name);

tools::ToolResult mission_dispatch(const nlohmann::json& input, const tools::ToolContext& context);
tools::ToolResult mission_handoff_record(const nlohmann::json& input,
                                         const tools::ToolContext& context);
tools::ToolResult mission_assertion_check(const nlohmann::json& input,
                                          const tools::ToolContext& context);
tools::ToolResult git_snapshot(const nlohmann::json& input, const tools::ToolContext& context);
tools::ToolResult git_rollback(const nlohmann::json& input, const tools::ToolContext& context);
tools::ToolResult ask_user(const nlohmann::json& input, const tools::ToolContext& context);

// For every milestone whose features are all finished and which has assertions: a scrutiny
// review per feature under review and one user test of the milestone, each written once. The
// ids written, in order, or the first write's failure (earlier writes stay).
MissionToolResult<std::vector<std::string>> add_milestone_review_tasks(
    vesk::memory::GraphMemoryStore& store, std::string_view agent_id,
    const vesk::mission::MissionSubgraph& subgraph);

}  // namespace velmiros::runtime::mission
