// What every mission tool shares: the admission of the calling agent, its memory graph opened
// for the call, its workspace, the worker context a dispatched feature's prompt begins with, and
// the table of features handed to workers, through which a worker's hand-off reaches the
// mission of the agent that dispatched it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/runtime/mission_tools/git_checkpoints.hpp"
#include "velmiros/runtime/mission_tools/mission_tool_error.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/mission/feature.hpp"

namespace velmiros::runtime::mission {

inline constexpr std::string_view kNoMissionCaller = "mission tools require caller agent context";
inline constexpr std::string_view kMissionDisabledMessage =
    "Mission substrate is disabled for this agent. Set [mission] enabled = true in the manifest "
    "or POST /api/missions to auto-enable.";

// The caller's id text, or the refusal: no kernel, no caller, or missions off for the caller
// (the `mission_capability_disabled` object).
MissionToolResult<std::string> mission_capability_gate(const tools::ToolContext& context);

// The agent's `vesk_memory.db`, opened (and created) for this call; "open graph memory: ..." on
// failure. Only an agent id that is a UUID names a database.
MissionToolResult<vesk::memory::GraphMemoryStore> open_mission_graph_store(
    const tools::ToolContext& context, std::string_view agent_id);

// The agent's workspace as the kernel knows it, else ".".
std::filesystem::path workspace_or_current_dir(const tools::ToolContext& context,
                                               std::string_view agent_id);

// "[mission worker context]\n..." and "[mission feature assignment]\n...".
std::pair<std::string, std::string> mission_worker_context(const GitCommandRunner& run,
                                                           const vesk::mission::Feature& feature,
                                                           const std::filesystem::path& workspace);
// The two blocks, then "Mission feature <id>: <description>\nExpected behavior: a; b".
std::string worker_task_prompt(const std::pair<std::string, std::string>& context,
                               const vesk::mission::Feature& feature);

// A feature handed to a worker: whose mission it is. Set by the dispatch for every task of the
// batch while its coordination runs, keyed by the worker's canonical id and the feature id.
struct WorkerAssignment {
  std::string owner_agent_id;
  std::string mission_id;
};
void assign_feature_to_worker(std::string_view worker_id, std::string_view feature_id,
                              WorkerAssignment assignment);
void release_feature_assignment(std::string_view worker_id, std::string_view feature_id);
std::optional<WorkerAssignment> feature_assignment(std::string_view worker_id,
                                                   std::string_view feature_id);
// Whether a dispatch of `owner_agent_id`'s mission has the feature with a worker right now. The
// table lives in memory only, so a restart frees every feature a dispatch had taken.
bool feature_in_dispatch(std::string_view owner_agent_id, std::string_view mission_id,
                         std::string_view feature_id);
// Assigns the feature unless a dispatch of the same mission has it already; false then.
bool claim_feature_for_worker(std::string_view worker_id, std::string_view feature_id,
                              WorkerAssignment assignment);

}  // namespace velmiros::runtime::mission
