// Storing and publishing mission events.
#include "velmiros/kernel/events/mission_events.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {

// Records a mission event in the stats store and then broadcasts it on the event bus under the
// agent's id. A failed write is logged and does not stop the broadcast.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::mission_events");
  return instance;
}

}  // namespace

void emit_mission_event(const memory::MissionStatsStore& store, EventBus& bus,
                        const base::Uuid& agent_id, types::MissionEvent event) {
  std::string text;
  // Serialized before the event is moved into the payload at the end.
  types::serialize_mission_event(event, text);
  std::optional<std::string> mission_id;
  // A missing or non-string mission_id is stored as no id rather than refused.
  if (auto it = event.members.find("mission_id"); it != event.members.end() && it->is_string()) {
    mission_id = it->get<std::string>();
  }
  if (auto stored = store.record_mission_event(agent_id, mission_id, text); !stored) {
    logger().warn(kMissionPersistFailed,
                  {{"agent_id", base::to_string(agent_id)}, {"error", stored.error().message}});
  }
  bus.publish(new_event(agent_id, EventTarget::broadcast(), types::EventPayload(std::move(event))));
}

}  // namespace velmiros::kernel
