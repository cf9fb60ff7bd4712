// What the start of the background services does once for the missions of every agent, before
// the stall guard runs: each active mission of a mission-enabled agent is announced as needing a
// resume, and every agent's graph database is opened and its mission nodes read as a smoke check
// of the schema upgrade.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/memory/missions/mission_stats.hpp"

namespace velmiros::kernel {

// One `mission_resume_required` event (mission id, objective preview, state as `last_state`)
// for each running, paused or orchestrator-turn mission of each agent whose mission settings are
// on. An agent whose graph database is missing or cannot be opened or listed is passed over.
void emit_mission_resume_required(const std::filesystem::path& home,
                                  const memory::MissionStatsStore& missions, EventBus& bus,
                                  const std::vector<AgentEntry>& agents);

// Opens the agent's graph database, when it exists, and lists its mission nodes; logs a failure
// of either at WARN and the node count at DEBUG. Changes nothing beyond what opening does.
void run_mission_migration_smoke(const std::filesystem::path& home, const std::string& agent_id);

}  // namespace velmiros::kernel
