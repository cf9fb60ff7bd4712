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

struct GraphMemoryWriteProvenance {
  std::vector<std::string> node_ids;  // left out when empty
  std::optional<std::string> node_kind;
  std::optional<std::string> reason;
  std::optional<std::string> summary;
  std::optional<std::string> trace_id;
  std::optional<std::string> tool_name;
};

// Notices of the kernel and its services. Absent optional members are written as null, except
// those marked "left out", whose keys are then omitted.
struct SystemEvent {
  struct KernelStarted {};
  struct KernelStopping {};
  struct QuotaWarning {
    base::Uuid agent_id;
    std::string resource;
    float usage_percent = 0.0f;
  };
  struct HealthCheck {
    std::string status;
  };
  struct QuotaEnforced {
    base::Uuid agent_id;
    double spent = 0.0;
    double limit = 0.0;
  };
  struct ModelRouted {
    base::Uuid agent_id;
    std::string complexity;
    std::string model;
  };
  struct UserAction {
    std::string user_id;
    std::string action;
    std::string result;
  };
  struct HealthCheckFailed {
    base::Uuid agent_id;
    std::uint64_t unresponsive_secs = 0;
  };
  struct CronJobCompleted {
    std::string job_id;
    std::string job_name;
    base::Uuid agent_id;
    std::string output_preview;
    std::optional<std::string> action_kind;
  };
  struct CronJobFailed {
    std::string job_id;
    std::string job_name;
    base::Uuid agent_id;
    std::string error;
    std::optional<std::string> action_kind;
  };
  struct AgentActivity {
    std::string phase;
    std::optional<std::string> detail;
  };
  struct TrajectoryRecorded {
    base::Uuid agent_id;
    std::string trajectory_node_id;
    std::optional<std::string> episode_node_id;  // left out
    std::optional<std::string> summary;          // left out
  };
  struct FailureLearned {
    base::Uuid agent_id;
    std::string failure_node_id;
    std::optional<std::string> tool_name;        // left out
    std::optional<std::string> source;           // left out
    std::optional<std::string> message_preview;  // left out
  };
  struct ApprovalPending {
    base::Uuid request_id;
    base::Uuid agent_id;
    std::string tool_name;
    std::string action_summary;
  };
  struct GraphMemoryWrite {
    base::Uuid agent_id;
    std::string kind;
    std::optional<GraphMemoryWriteProvenance> provenance;  // left out
  };
  struct ImprovementProposalAdopted {
    base::Uuid agent_id;
    base::Uuid proposal_id;
    std::string graph_node_id;
    std::string kind;
  };
  struct WorkflowRunFinished {
    std::string workflow_id;
    std::string workflow_name;
    std::string run_id;
    bool ok = false;
    std::string summary;
  };
  struct AgentAssistantReply {
    base::Uuid agent_id;
    std::string agent_name;
    std::string message_preview;
  };
  std::variant<KernelStarted, KernelStopping, QuotaWarning, HealthCheck, QuotaEnforced, ModelRouted,
               UserAction, HealthCheckFailed, CronJobCompleted, CronJobFailed, AgentActivity,
               TrajectoryRecorded, FailureLearned, ApprovalPending, GraphMemoryWrite,
               ImprovementProposalAdopted, WorkflowRunFinished, AgentAssistantReply>
      value;
};

// Mission events belong to the mission subsystem; until their records exist here, a body is
// its variant name (the `event` member) and the variant's members in order.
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
