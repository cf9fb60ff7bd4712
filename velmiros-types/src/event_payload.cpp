// JSON of kernel event payloads. Bodies are built as ordered JSON objects and dumped compactly;
// a text that is not UTF-8 is written with replacement characters rather than failing the event.
#include "velmiros/types/event_payload.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velmiros/types/orchestration.hpp"

namespace velmiros::types {

namespace {

using Json = nlohmann::ordered_json;

// Looked up with EventPayload's index(), so the names must stand in the order of its alternatives;
// moving an alternative without its name would label events wrongly.
constexpr std::array<std::string_view, 9> kKindNames = {
    "Message", "ToolResult",         "MemoryUpdate", "Lifecycle", "Network",
    "System",  "OrchestrationTrace", "Mission",      "Custom"};
// Looked up with the numeric value of the role, so the order must follow the enumerators.
constexpr std::array<std::string_view, 4> kSenderRoles = {"user", "agent", "system", "tool"};
constexpr std::array<std::string_view, 3> kMemoryOperations = {"created", "updated", "deleted"};
// Looked up with the index of the variant in LifecycleEvent, so both orders must change together.
constexpr std::array<std::string_view, 6> kLifecycleNames = {"Spawned", "Started",    "Suspended",
                                                             "Resumed", "Terminated", "Crashed"};
constexpr std::array<std::string_view, 4> kNetworkNames = {"PeerConnected", "PeerDisconnected",
                                                           "MessageReceived", "DiscoveryResult"};

void append(const Json& json, std::string& out) {
  out += json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json message_json(const MessagePayload& payload) {
  // Started as an object so that empty metadata is written as {} and not as null.
  Json metadata = Json::object();
  for (const auto& [key, value] : payload.metadata) metadata[key] = value;
  return Json{{"content", payload.content},
              {"metadata", std::move(metadata)},
              {"role", kSenderRoles[static_cast<std::size_t>(payload.role)]}};
}

Json tool_result_json(const ToolResultPayload& payload) {
  // A braced list of pairs that each begin with a string becomes a JSON object, with the keys in
  // the order given here.
  return Json{{"tool_id", payload.tool_id},
              {"tool_use_id", payload.tool_use_id},
              {"content", payload.content},
              {"success", payload.success},
              {"execution_time_ms", payload.execution_time_ms}};
}

Json memory_update_json(const MemoryUpdate& update) {
  return Json{{"operation", kMemoryOperations[static_cast<std::size_t>(update.operation)]},
              {"key", update.key},
              {"agent_id", base::to_string(update.agent_id)}};
}

Json lifecycle_json(const LifecycleEvent& event) {
  Json body = Json::object();
  body["event"] = kLifecycleNames[event.value.index()];
  std::visit(
      [&](const auto& variant) {
        using Variant = std::decay_t<decltype(variant)>;
        // Written for each lifecycle variant, so a new one must also carry an agent_id to compile.
        body["agent_id"] = base::to_string(variant.agent_id);
        if constexpr (std::is_same_v<Variant, LifecycleEvent::Spawned>) body["name"] = variant.name;
        if constexpr (std::is_same_v<Variant, LifecycleEvent::Terminated>) {
          body["reason"] = variant.reason;
        }
        if constexpr (std::is_same_v<Variant, LifecycleEvent::Crashed>)
          body["error"] = variant.error;
      },
      event.value);
  return body;
}

Json network_json(const NetworkEvent& event) {
  Json body = Json::object();
  body["event"] = kNetworkNames[event.value.index()];
  std::visit(
      [&](const auto& variant) {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, NetworkEvent::PeerConnected> ||
                      std::is_same_v<Variant, NetworkEvent::PeerDisconnected>) {
          body["peer_id"] = variant.peer_id;
        } else if constexpr (std::is_same_v<Variant, NetworkEvent::MessageReceived>) {
          body["from_peer"] = variant.from_peer;
          body["from_agent"] = variant.from_agent;
        } else {
          // The remaining alternative lands here; a new one without these two members would stop
          // the build until it gets its own branch.
          body["service"] = variant.service;
          body["providers"] = variant.providers;
        }
      },
      event.value);
  return body;
}

// {"event": name, then the members in their order}.
Json tagged_json(const std::string& event, const Json& members) {
  Json body = Json::object();
  body["event"] = event;
  // Members that are not an object are dropped, which leaves a body holding the event name alone.
  if (members.is_object()) {
    for (const auto& [key, value] : members.items()) {
      // A member that is itself called "event" is skipped, as it would otherwise overwrite the
      // name set above.
      if (key != "event") body[key] = value;
    }
  }
  return body;
}

// The key parent_agent_id is present even without a parent, with null as its value.
Json trace_json(const OrchestrationTraceEntry& entry) {
  return Json{{"trace_id", entry.trace_id},
              {"orchestrator_id", base::to_string(entry.orchestrator_id)},
              {"agent_id", base::to_string(entry.agent_id)},
              {"parent_agent_id",
               entry.parent_agent_id ? Json(base::to_string(*entry.parent_agent_id)) : Json()},
              {"event_type", entry.event_type},
              {"timestamp", orchestration_timestamp_text(entry.timestamp)},
              {"metadata", entry.metadata}};
}

Json body_json(const EventPayload& payload) {
  // Each alternative needs a branch of its own: one that matches none would run off the end of the
  // lambda without returning a value.
  return std::visit(
      [](const auto& body) -> Json {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, MessagePayload>) return message_json(body);
        if constexpr (std::is_same_v<Body, ToolResultPayload>) return tool_result_json(body);
        if constexpr (std::is_same_v<Body, MemoryUpdate>) return memory_update_json(body);
        if constexpr (std::is_same_v<Body, LifecycleEvent>) return lifecycle_json(body);
        if constexpr (std::is_same_v<Body, NetworkEvent>) return network_json(body);
        if constexpr (std::is_same_v<Body, SystemEvent>)
          return tagged_json(body.event, body.members);
        if constexpr (std::is_same_v<Body, OrchestrationTraceEntry>) return trace_json(body);
        if constexpr (std::is_same_v<Body, MissionEvent>) {
          return tagged_json(body.event, body.members);
        }
        if constexpr (std::is_same_v<Body, CustomPayload>) {
          // Raw bytes are written as an array of numbers, so the bytes 1 and 255 become [1,255].
          Json bytes = Json::array();
          for (const std::uint8_t byte : body.bytes) bytes.push_back(byte);
          return bytes;
        }
      },
      payload);
}

}  // namespace

// Wraps the body in an envelope of "type" and "data". The other serializers in this group write
// their body without it.
void serialize_event_payload(const EventPayload& payload, std::string& out) {
  append(Json{{"type", kKindNames[payload.index()]}, {"data", body_json(payload)}}, out);
}

void serialize_message_payload(const MessagePayload& payload, std::string& out) {
  append(message_json(payload), out);
}

void serialize_tool_result_payload(const ToolResultPayload& payload, std::string& out) {
  append(tool_result_json(payload), out);
}

// Writes a bare JSON string with its quotes, for example "updated" for the enumerator with value
// 1.
void serialize_memory_operation(MemoryOperation operation, std::string& out) {
  append(Json(kMemoryOperations[static_cast<std::size_t>(operation)]), out);
}

void serialize_memory_update(const MemoryUpdate& update, std::string& out) {
  append(memory_update_json(update), out);
}

void serialize_lifecycle_event(const LifecycleEvent& event, std::string& out) {
  append(lifecycle_json(event), out);
}

void serialize_network_event(const NetworkEvent& event, std::string& out) {
  append(network_json(event), out);
}

// Shares its form with serialize_mission_event: the name comes first and the members are flattened
// beside it.
void serialize_system_event(const SystemEvent& event, std::string& out) {
  append(tagged_json(event.event, event.members), out);
}

void serialize_mission_event(const MissionEvent& event, std::string& out) {
  append(tagged_json(event.event, event.members), out);
}

void serialize_orchestration_trace(const OrchestrationTraceEntry& entry, std::string& out) {
  append(trace_json(entry), out);
}

}  // namespace velmiros::types
