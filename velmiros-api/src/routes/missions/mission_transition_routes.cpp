// Start, pause, resume and cancel of a mission: load its record, check the move, save the new
// state, announce it as a mission event; a cancel also writes the final statistics.
#include <nlohmann/json.hpp>

#include "routes/missions/mission_access.hpp"
#include "routes/missions/mission_stats.hpp"
#include "velmiros/api/routes/missions/mission_routes.hpp"
#include "velmiros/kernel/events/mission_events.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"

namespace velmiros::api {
namespace {

namespace vmi = vesk::mission;
using missions::mission_reply;
using missions::MissionAgent;

// Moves a mission from one state to another on request. Pause, resume and cancel share
// run_mission_transition, which leaves the verdict to check_mission_transition; start has its own
// handler with its own state test and reply bodies. Both paths load the record, change only its
// state, save it and then emit the event, so an event is sent only for a state that was saved. The
// graph store is opened afresh by each helper and not kept between steps. Store failures travel as
// one error type whose text ends up in the reply's message.
enum class MissionStoreErrorKind { NotFound, Persist };

struct MissionStoreError {
  MissionStoreErrorKind kind = MissionStoreErrorKind::Persist;
  std::string detail;
  // The prefix tells the two kinds apart in the reply's message, whatever the HTTP status is.
  std::string text() const {
    return (kind == MissionStoreErrorKind::NotFound ? "not found: " : "persist: ") + detail;
  }
};

// Reads the whole subgraph but hands back only the mission record, which is what the save takes. A
// graph that cannot be opened is reported as Persist, a failed subgraph load as NotFound.
std::expected<vmi::Mission, MissionStoreError> load_mission_record(const MissionAgent& agent,
                                                                   std::string_view mission_id) {
  auto store = missions::open_agent_graph(agent);
  if (!store)
    return std::unexpected(MissionStoreError{MissionStoreErrorKind::Persist, store.error().text()});
  auto subgraph = vmi::load_mission_subgraph(*store, agent.id_text, mission_id);
  if (!subgraph) {
    return std::unexpected(
        MissionStoreError{MissionStoreErrorKind::NotFound, subgraph.error().text()});
  }
  return std::move(subgraph->mission);
}

std::expected<void, MissionStoreError> save_mission_record(const MissionAgent& agent,
                                                           const vmi::Mission& mission) {
  auto store = missions::open_agent_graph(agent);
  if (!store)
    return std::unexpected(MissionStoreError{MissionStoreErrorKind::Persist, store.error().text()});
  if (auto saved = vmi::save_mission_record(*store, agent.id_text, mission); !saved) {
    // Only the store's own NotFound keeps that kind; other save errors become Persist.
    const bool gone = saved.error().kind == vmi::MissionErrorKind::NotFound;
    return std::unexpected(
        MissionStoreError{gone ? MissionStoreErrorKind::NotFound : MissionStoreErrorKind::Persist,
                          saved.error().text()});
  }
  return {};
}

// Names the event by the state entered, and for Running also by the state left: from Paused it is
// a resume, from elsewhere a run start. Other targets, such as a cancel, share one general event
// that needs "from" and "to" to say what happened.
void emit_lifecycle_event(const MissionAgent& agent, std::string_view mission_id,
                          vmi::MissionState previous, vmi::MissionState next) {
  types::MissionEvent event;
  event.members["mission_id"] = std::string(mission_id);
  if (next == vmi::MissionState::Running) {
    event.event = previous == vmi::MissionState::Paused ? "mission_resumed" : "mission_run_started";
  } else if (next == vmi::MissionState::Paused) {
    event.event = "mission_paused";
  } else {
    event.event = "mission_state_changed";
    event.members["from"] = std::string(vmi::mission_state_name(previous));
    event.members["to"] = std::string(vmi::mission_state_name(next));
  }
  kernel::emit_mission_event(agent.core->memory()->missions(), *agent.core->event_bus(), agent.id,
                             std::move(event));
}

// The final tally of a mission that has just become completed or cancelled; a failure here
// cannot change the reply.
void record_final_mission_stats(const MissionAgent& agent, std::string_view mission_id,
                                vmi::MissionState next) {
  // Lets callers pass whichever state was just saved; one that still counts as active writes no
  // statistics.
  if (vmi::mission_is_active(next)) return;
  auto store = missions::open_agent_graph(agent);
  if (!store) return;
  // Loaded again after the save, so the statistics are computed from a subgraph that already holds
  // the final state.
  auto subgraph = vmi::load_mission_subgraph(*store, agent.id_text, mission_id);
  if (!subgraph) return;
  // Not written, the tally is computed again by the next read of the mission's statistics.
  (void)missions::compute_mission_stats(agent.core->memory()->missions(), agent.id_text, mission_id,
                                        *subgraph, missions::PersistStats::Yes);
}

Response run_mission_transition(const std::shared_ptr<AppState>& state, const Request& request,
                                vmi::MissionState requested) {
  auto agent = missions::agent_from_query(state, request);
  if (!agent) return std::move(agent.error());
  const std::string& mission_id = missions::mission_id_param(request);
  auto mission = load_mission_record(*agent, mission_id);
  if (!mission) {
    return mission_reply(
        404, {{"ok", false}, {"error", "mission_not_found"}, {"message", mission.error().text()}});
  }
  // Kept before the record is overwritten, because the check and the event both need the old
  // state.
  const vmi::MissionState previous = mission->state;
  if (auto allowed = vmi::check_mission_transition(previous, requested); !allowed) {
    return mission_reply(
        400, {{"ok", false}, {"error", "invalid_transition"}, {"message", allowed.error().text()}});
  }
  mission->state = requested;
  // Must succeed before the event and the statistics; on failure the client gets a 500 and nothing
  // is announced.
  if (auto saved = save_mission_record(*agent, *mission); !saved) {
    return mission_reply(500,
                         {{"ok", false}, {"error", "persist"}, {"message", saved.error().text()}});
  }
  emit_lifecycle_event(*agent, mission_id, previous, requested);
  record_final_mission_stats(*agent, mission_id, requested);
  return mission_reply(
      200,
      {{"ok", true}, {"mission_id", mission_id}, {"state", vmi::mission_state_name(requested)}});
}

}  // namespace

// Accepts a mission in an active state other than Running. A paused mission can therefore be
// started too, and emit_lifecycle_event then announces it as resumed, just as the resume route
// would.
Response post_api_missions_id_start(const std::shared_ptr<AppState>& state, Request& request) {
  auto agent = missions::agent_from_query(state, request);
  if (!agent) return std::move(agent.error());
  const std::string& mission_id = missions::mission_id_param(request);
  auto mission = load_mission_record(*agent, mission_id);
  if (!mission) return mission_reply(404, {{"ok", false}, {"message", mission.error().text()}});
  const vmi::MissionState previous = mission->state;
  // Rejects a second start of a running mission as well as one that has already ended.
  if (previous == vmi::MissionState::Running || !vmi::mission_is_active(previous)) {
    return mission_reply(400, {{"ok", false},
                               {"error", "invalid_transition"},
                               {"message", "cannot start mission from state " +
                                               std::string(vmi::mission_state_display(previous))}});
  }
  mission->state = vmi::MissionState::Running;
  if (auto saved = save_mission_record(*agent, *mission); !saved) {
    return mission_reply(500, {{"ok", false}, {"message", saved.error().text()}});
  }
  emit_lifecycle_event(*agent, mission_id, previous, vmi::MissionState::Running);
  return mission_reply(200, {{"ok", true}, {"mission_id", mission_id}, {"state", "running"}});
}

Response post_api_missions_id_pause(const std::shared_ptr<AppState>& state, Request& request) {
  return run_mission_transition(state, request, vmi::MissionState::Paused);
}

Response post_api_missions_id_resume(const std::shared_ptr<AppState>& state, Request& request) {
  return run_mission_transition(state, request, vmi::MissionState::Running);
}

// The route here that asks for Cancelled, so the shared path goes on to write the final statistics
// after the event.
Response post_api_missions_id_cancel(const std::shared_ptr<AppState>& state, Request& request) {
  return run_mission_transition(state, request, vmi::MissionState::Cancelled);
}

}  // namespace velmiros::api
