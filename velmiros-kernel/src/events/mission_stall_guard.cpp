// The mission stall guard's pass and loop.
#include "velmiros/kernel/events/mission_stall_guard.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/events/mission_events.hpp"
#include "vesk/memory/session_goal.hpp"
#include "vesk/mission/mission_graph.hpp"

namespace velmiros::kernel {
namespace {

namespace vmi = vesk::mission;
using vmi::MissionError;

// Finds running missions that have made no progress within the stall window and hands them back to
// their orchestrator. run_mission_stall_guard waits one period at a time and calls the given pass,
// and run_mission_stall_pass goes through the agents' databases and sends each stalled mission to
// transition_stalled_mission. That saves the new state and then emits two events, an override and
// a state change.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::mission_stall_guard");
  return instance;
}

// Hands one running mission back to its orchestrator; a mission that left running since the
// pass listed it is left alone.
std::expected<void, MissionError> transition_stalled_mission(const StallGuardContext& context,
                                                             vesk::memory::GraphStore& store,
                                                             const base::Uuid& agent_id,
                                                             const std::string& agent_text,
                                                             const std::string& mission_id) {
  // Loaded afresh, because the pass works from a summary list that may be out of date by now.
  auto loaded = vmi::load_mission_subgraph(store, agent_text, mission_id);
  if (!loaded) {
    return std::unexpected(
        MissionError{loaded.error().kind, "not found: " + loaded.error().text()});
  }
  vmi::Mission mission = std::move(loaded->mission);
  if (mission.state != vmi::MissionState::Running) return {};
  if (auto allowed =
          vmi::check_mission_transition(mission.state, vmi::MissionState::OrchestratorTurn);
      !allowed) {
    return std::unexpected(MissionError::invalid_input("state machine: " + allowed.error().text()));
  }
  mission.state = vmi::MissionState::OrchestratorTurn;
  mission.last_orchestrator_turn_at = std::chrono::system_clock::now();
  // Saved before the events go out, so a failed save announces no change that did not happen.
  if (auto saved = vmi::save_mission_record(store, agent_text, mission); !saved) {
    return std::unexpected(MissionError::store("persist: " + saved.error().text()));
  }
  types::MissionEvent override_event{"orchestrator_override", {}};
  override_event.members["mission_id"] = mission_id;
  override_event.members["reason"] = std::string(kStallReason);
  emit_mission_event(*context.missions, *context.bus, agent_id, std::move(override_event));
  types::MissionEvent changed{"mission_state_changed", {}};
  changed.members["mission_id"] = mission_id;
  changed.members["from"] = std::string(vmi::mission_state_name(vmi::MissionState::Running));
  changed.members["to"] = std::string(vmi::mission_state_name(vmi::MissionState::OrchestratorTurn));
  emit_mission_event(*context.missions, *context.bus, agent_id, std::move(changed));
  logger().info("Mission transitioned to orchestrator turn (stall guard)",
                {{"agent_id", agent_text}, {"mission_id", mission_id}});
  return {};
}

}  // namespace

std::expected<void, MissionError> run_mission_stall_pass(const StallGuardContext& context,
                                                         const std::vector<AgentEntry>& agents,
                                                         std::int64_t now) {
  // Seconds on the same scale as now; a mission counts as stalled when its progress since this
  // moment is zero.
  const std::int64_t cutoff = now - kStallWindowSeconds;
  for (const auto& entry : agents) {
    if (!entry.manifest.mission.enabled) continue;
    const std::string agent_text = base::to_string(entry.id);
    const auto path = vesk::memory::graph_database_path(context.home, agent_text);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    auto store = vesk::memory::GraphMemoryStore::open(path);
    // A failed open ends the whole pass, so later agents wait for the next one, whereas a failed
    // mission listing below skips just this agent.
    if (!store) return std::unexpected(MissionError::store(std::move(store.error())));
    auto active = vesk::memory::load_active_missions(*store, agent_text);
    if (!active) continue;
    for (const auto& summary : *active) {
      // Paused missions and those already in an orchestrator turn are not treated as stalled.
      if (summary.state != vmi::mission_state_name(vmi::MissionState::Running)) continue;
      auto progress = vmi::mission_progress_since(*store, agent_text, summary.mission_id, cutoff);
      if (!progress) {
        progress.error().message.insert(0, "progress source: ");
        return std::unexpected(std::move(progress.error()));
      }
      if (*progress > 0) continue;
      if (auto moved =
              transition_stalled_mission(context, *store, entry.id, agent_text, summary.mission_id);
          !moved) {
        // Ends the pass at the first failed transition. Missions moved earlier in the pass stay
        // moved, since each was saved on its own.
        return moved;
      }
    }
  }
  return {};
}

// Blocks until stop is requested. The first pass runs only after a full period, and a stop that
// arrives during a pass takes effect once that pass returns.
void run_mission_stall_guard(std::stop_token stop,
                             const std::function<std::expected<void, MissionError>()>& pass) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so only the timeout or a stop ends the wait, and wait_for
    // returns false in both cases. The stop_requested test is what tells them apart.
    if (wake.wait_for(lock, stop, kStallGuardPeriod, [] { return false; }) ||
        stop.stop_requested()) {
      return;
    }
    // The lock exists only for the wait, and the pass runs without it.
    lock.unlock();
    // A failed pass is logged and the loop goes on, so a passing database error does not end the
    // guard.
    if (auto done = pass(); !done) {
      logger().warn("mission stall guard tick failed", {{"error", done.error().text()}});
    }
  }
}

}  // namespace velmiros::kernel
