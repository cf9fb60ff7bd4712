// Building events and writing their JSON form.
#include "velmiros/kernel/events/event.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::kernel {

// Builds events with a fresh id and the current time, and writes them as one JSON object.
// new_event returns a value and new_kept_event a shared immutable one, both with the two optional
// fields empty. write_event_json appends to the caller's string and splices in the payload's own
// serialized text, and event_json wraps it for callers that want a new string.
Event new_event(base::Uuid source, EventTarget target, types::EventPayload payload) {
  return Event{base::new_uuid_v4(),
               source,
               std::move(target),
               std::move(payload),
               std::chrono::system_clock::now(),
               std::nullopt,
               std::nullopt};
}

// Constructs the event directly in shared storage. The arguments follow the same field order as in
// new_event, so a change to the fields of Event must be made in both.
std::shared_ptr<const Event> new_kept_event(base::Uuid source, EventTarget target,
                                            types::EventPayload&& payload) {
  return std::make_shared<const Event>(base::new_uuid_v4(), source, std::move(target),
                                       std::move(payload), std::chrono::system_clock::now(),
                                       std::nullopt, std::nullopt);
}

void write_event_json(const Event& event, std::string& out) {
  using Json = nlohmann::ordered_json;
  Json target = std::visit(
      [](const auto& variant) -> Json {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, EventTarget::Agent>) {
          return Json{{"type", "Agent"}, {"value", base::to_string(variant.agent_id)}};
        } else if constexpr (std::is_same_v<V, EventTarget::Broadcast>) {
          return Json{{"type", "Broadcast"}};
        } else if constexpr (std::is_same_v<V, EventTarget::Pattern>) {
          return Json{{"type", "Pattern"}, {"value", variant.pattern}};
        } else {
          // This branch takes whatever the tests above do not, so a new target kind would be
          // written as System until it gets its own branch.
          return Json{{"type", "System"}};
        }
      },
      event.target.value);
  std::string payload;
  types::serialize_event_payload(event.payload, payload);

  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the text.
  Json head = Json::object();
  head["id"] = base::to_string(event.id);
  head["source"] = base::to_string(event.source);
  head["target"] = std::move(target);
  std::string text = head.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.pop_back();  // the closing brace: the payload's text goes in as it was written
  out += text;
  out += ",\"payload\":";
  out += payload;
  Json tail = Json::object();
  tail["timestamp"] = types::orchestration_timestamp_text(event.timestamp);
  tail["correlation_id"] =
      event.correlation_id ? Json(base::to_string(*event.correlation_id)) : Json();
  // An absent ttl is written as null. The cast truncates, so 1500 microseconds would be written as
  // 1.
  tail["ttl"] =
      event.ttl ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(*event.ttl).count())
                : Json();
  std::string rest = tail.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The head has lost its closing brace and the tail loses its opening one, so {"id":1} and
  // {"ttl":2} around payload P would join as {"id":1,"payload":P,"ttl":2}.
  out += ",";
  out.append(rest, 1);  // without the opening brace
}

std::string event_json(const Event& event) {
  std::string out;
  write_event_json(event, out);
  return out;
}

}  // namespace velmiros::kernel
