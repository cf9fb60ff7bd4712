// Mission events: stored in the main database's `mission_events` trail and published on the
// event bus as events of the Mission kind, which the mission event stream relays.
#pragma once

#include <string_view>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/events/event_bus.hpp"
#include "velmiros/memory/missions/mission_stats.hpp"
#include "velmiros/types/events/event_payload.hpp"

namespace velmiros::kernel {

inline constexpr std::string_view kMissionPersistFailed = "mission event SQLite persist failed";

// Stores the event (its JSON form tagged by `event`, with the agent, the `mission_id` member and
// the time) and publishes it with the agent as its source. A failed store is logged and does
// not stop the publishing.
void emit_mission_event(const memory::MissionStatsStore& store, EventBus& bus,
                        const base::Uuid& agent_id, types::MissionEvent event);

}  // namespace velmiros::kernel
