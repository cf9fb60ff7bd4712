// The body of a kernel event and its JSON form: an envelope {"type":<kind>,"data":<body>} around
// the body of each kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"

namespace velmiros::types {

// Who sent an agent message carried by an event.
enum class MessageSenderRole { User, Agent, System, Tool };
// The name other parts of the system know the role by.
using EventMessageRole = MessageSenderRole;

struct MessagePayload {
  std::string content;
  std::map<std::string, nlohmann::json> metadata;
  MessageSenderRole role = MessageSenderRole::User;
};

struct ToolResultPayload {
  std::string tool_id;
  std::string tool_use_id;
  std::string content;
  bool success = false;
  std::uint64_t execution_time_ms = 0;
};

enum class MemoryOperation { Created, Updated, Deleted };

struct MemoryUpdate {
  MemoryOperation operation = MemoryOperation::Created;
  std::string key;
  base::Uuid agent_id;
};

struct LifecycleEvent {
  struct Spawned {
    base::Uuid agent_id;
    std::string name;
  };
  struct Started {
    base::Uuid agent_id;
  };
  struct Suspended {
    base::Uuid agent_id;
  };
  struct Resumed {
    base::Uuid agent_id;
  };
  struct Terminated {
    base::Uuid agent_id;
    std::string reason;
  };
  struct Crashed {
    base::Uuid agent_id;
    std::string error;
  };
  std::variant<Spawned, Started, Suspended, Resumed, Terminated, Crashed> value;
};

struct NetworkEvent {
  struct PeerConnected {
    std::string peer_id;
  };
  struct PeerDisconnected {
    std::string peer_id;
  };
  struct MessageReceived {
    std::string from_peer;
    std::string from_agent;
  };
  struct DiscoveryResult {
    std::string service;
    std::vector<std::string> providers;
  };
  std::variant<PeerConnected, PeerDisconnected, MessageReceived, DiscoveryResult> value;
};

// System and mission events belong to the event bus; until their records exist here, a body is
// its variant name (the `event` member) and the variant's members in order.
struct SystemEvent {
  std::string event;  // CamelCase, such as "KernelStarted"
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
};

struct MissionEvent {
  std::string event;  // snake case, such as "mission_accepted"
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
};

struct OrchestrationTraceEntry {
  std::string trace_id;
  base::Uuid orchestrator_id;
  base::Uuid agent_id;
  std::optional<base::Uuid> parent_agent_id;
  nlohmann::ordered_json event_type;  // the trace kind as its owner writes it
  base::TimePoint timestamp{};
  nlohmann::json metadata;
};

struct CustomPayload {
  std::vector<std::uint8_t> bytes;
};

using EventPayload =
    std::variant<MessagePayload, ToolResultPayload, MemoryUpdate, LifecycleEvent, NetworkEvent,
                 SystemEvent, OrchestrationTraceEntry, MissionEvent, CustomPayload>;

// Each appends one compact JSON text (no spaces, members in declared order) to `out`.
void serialize_event_payload(const EventPayload& payload, std::string& out);
void serialize_message_payload(const MessagePayload& payload, std::string& out);
void serialize_tool_result_payload(const ToolResultPayload& payload, std::string& out);
void serialize_memory_operation(MemoryOperation operation, std::string& out);
void serialize_memory_update(const MemoryUpdate& update, std::string& out);
void serialize_lifecycle_event(const LifecycleEvent& event, std::string& out);
void serialize_network_event(const NetworkEvent& event, std::string& out);
void serialize_system_event(const SystemEvent& event, std::string& out);
void serialize_mission_event(const MissionEvent& event, std::string& out);
void serialize_orchestration_trace(const OrchestrationTraceEntry& entry, std::string& out);

}  // namespace velmiros::types
