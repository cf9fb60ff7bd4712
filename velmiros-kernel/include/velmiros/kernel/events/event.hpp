// The unit of the kernel's publish/subscribe traffic: who an event is for, on whose behalf it
// happened, what happened and when; and its JSON form as the API's event streams send it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/types/events/event_payload.hpp"

namespace velmiros::kernel {

struct EventTarget {
  struct Agent {
    base::Uuid agent_id;
  };
  struct Broadcast {};
  // Left to subscribers to interpret; the bus routes it like System.
  struct Pattern {
    std::string pattern;
  };
  struct System {};
  std::variant<Agent, Broadcast, Pattern, System> value;

  static EventTarget agent(base::Uuid id) { return {Agent{id}}; }
  static EventTarget broadcast() { return {Broadcast{}}; }
  static EventTarget system() { return {System{}}; }
};

struct Event {
  base::Uuid id;
  base::Uuid source;  // publishers acting for no agent put a fresh random id here
  EventTarget target;
  types::EventPayload payload;
  base::TimePoint timestamp{};
  std::optional<base::Uuid> correlation_id;
  std::optional<std::chrono::nanoseconds> ttl;  // carried, never enforced by the bus
};

// A fresh random id and the current time; no correlation id and no time to live.
Event new_event(base::Uuid source, EventTarget target, types::EventPayload payload);
// The same, built where the bus keeps it: the payload is moved once, into its place.
std::shared_ptr<const Event> new_kept_event(base::Uuid source, EventTarget target,
                                            types::EventPayload&& payload);

// {"id", "source", "target", "payload", "timestamp", "correlation_id", "ttl"} appended to `out`
// as compact JSON; the ttl in whole milliseconds.
void write_event_json(const Event& event, std::string& out);
std::string event_json(const Event& event);

}  // namespace velmiros::kernel
