// The boot-time mission announcements and the graph-database smoke check.
#include "velmiros/kernel/events/mission_boot_checks.hpp"

#include <system_error>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/events/mission_events.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/session_goal.hpp"

namespace velmiros::kernel {
namespace {

// Two boot-time steps that look into agents' graph databases. emit_mission_resume_required
// announces each unfinished mission of the mission-enabled agents through emit_mission_event,
// which stores and broadcasts it. run_mission_migration_smoke opens one agent's database, queries
// its mission nodes and only logs the outcome. Both return quietly when the database file does not
// exist.
const base::Logger& smoke_logger() {
  static const base::Logger instance("velmiros_kernel::mission_migration_smoke");
  return instance;
}

// The error_code overload does not throw on a filesystem error; such a path reads as missing.
bool database_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

void emit_mission_resume_required(const std::filesystem::path& home,
                                  const memory::MissionStatsStore& missions, EventBus& bus,
                                  const std::vector<AgentEntry>& agents) {
  for (const auto& entry : agents) {
    if (!entry.manifest.mission.enabled) continue;
    const std::string agent_text = base::to_string(entry.id);
    const auto path = vesk::memory::graph_database_path(home, agent_text);
    if (!database_exists(path)) continue;
    auto store = vesk::memory::GraphMemoryStore::open(path);
    // A database that cannot be opened or read skips this agent alone, without a log line, so the
    // remaining agents still get their announcements.
    if (!store) continue;
    auto active = vesk::memory::load_active_missions(*store, agent_text);
    if (!active) continue;
    for (const auto& summary : *active) {
      // Only these three states are announced; a mission listed in another state is passed over.
      if (summary.state != "running" && summary.state != "paused" &&
          summary.state != "orchestrator_turn") {
        continue;
      }
      types::MissionEvent event{"mission_resume_required", {}};
      event.members["mission_id"] = summary.mission_id;
      event.members["objective_preview"] = summary.objective_preview;
      event.members["last_state"] = summary.state;
      emit_mission_event(missions, bus, entry.id, std::move(event));
    }
  }
}

// Returns nothing, so the log is the only sign of a failure and the caller carries on either way.
void run_mission_migration_smoke(const std::filesystem::path& home, const std::string& agent_id) {
  const auto path = vesk::memory::graph_database_path(home, agent_id);
  if (!database_exists(path)) return;
  auto store = vesk::memory::open_graph_memory_store(path);
  if (!store) {
    smoke_logger().warn(
        "mission migration smoke: open failed",
        {{"agent_id", agent_id}, {"path", path.string()}, {"error", store.error().message}});
    return;
  }
  auto nodes = store->query_nodes_by_type("mission");
  if (!nodes) {
    smoke_logger().warn(
        "mission migration smoke: mission query failed",
        {{"agent_id", agent_id}, {"path", path.string()}, {"error", nodes.error().message}});
    return;
  }
  // Zero mission nodes also counts as ok, since the check is whether the query runs, not what it
  // finds.
  smoke_logger().debug("mission migration smoke: ok",
                       {{"agent_id", agent_id}, {"mission_nodes", nodes->size()}});
}

}  // namespace velmiros::kernel
