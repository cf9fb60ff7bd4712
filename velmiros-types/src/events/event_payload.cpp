// JSON of kernel event payloads. Bodies are built as ordered JSON objects and dumped compactly;
// a text that is not UTF-8 is written with replacement characters rather than failing the event.
#include "velmiros/types/events/event_payload.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include <fmt/format.h>

#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::types {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 9> kKindNames = {
    "Message", "ToolResult",         "MemoryUpdate", "Lifecycle", "Network",
    "System",  "OrchestrationTrace", "Mission",      "Custom"};
constexpr std::array<std::string_view, 4> kSenderRoles = {"user", "agent", "system", "tool"};
constexpr std::array<std::string_view, 3> kMemoryOperations = {"created", "updated", "deleted"};
constexpr std::array<std::string_view, 6> kLifecycleNames = {"Spawned", "Started",    "Suspended",
                                                             "Resumed", "Terminated", "Crashed"};
constexpr std::array<std::string_view, 4> kNetworkNames = {"PeerConnected", "PeerDisconnected",
                                                           "MessageReceived", "DiscoveryResult"};

void append(const Json& json, std::string& out) {
  out += json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json message_json(const MessagePayload& payload) {
  Json metadata = Json::object();
  for (const auto& [key, value] : payload.metadata) metadata[key] = value;
  return Json{{"content", payload.content},
              {"metadata", std::move(metadata)},
              {"role", kSenderRoles[static_cast<std::size_t>(payload.role)]}};
}

Json tool_result_json(const ToolResultPayload& payload) {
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
          body["service"] = variant.service;
          body["providers"] = variant.providers;
        }
      },
      event.value);
  return body;
}

constexpr std::array<std::string_view, 18> kSystemNames = {
    "KernelStarted",       "KernelStopping",     "QuotaWarning",     "HealthCheck",
    "QuotaEnforced",       "ModelRouted",        "UserAction",       "HealthCheckFailed",
    "CronJobCompleted",    "CronJobFailed",      "AgentActivity",    "TrajectoryRecorded",
    "FailureLearned",      "ApprovalPending",    "GraphMemoryWrite", "ImprovementProposalAdopted",
    "WorkflowRunFinished", "AgentAssistantReply"};

Json id_json(const base::Uuid& id) {
  return base::to_string(id);
}

// The shortest decimal that reads back to the value; null when it is not finite.
Json float_json(double value) {
  return std::isfinite(value) ? Json(value) : Json();
}
Json float_json(float value) {
  if (!std::isfinite(value)) return Json();
  return Json(std::strtod(fmt::format("{}", value).c_str(), nullptr));
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

void put_if(Json& body, std::string_view key, const std::optional<std::string>& value) {
  if (value) body[std::string(key)] = *value;
}

Json provenance_json(const GraphMemoryWriteProvenance& provenance) {
  Json body = Json::object();
  if (!provenance.node_ids.empty()) body["node_ids"] = provenance.node_ids;
  put_if(body, "node_kind", provenance.node_kind);
  put_if(body, "reason", provenance.reason);
  put_if(body, "summary", provenance.summary);
  put_if(body, "trace_id", provenance.trace_id);
  put_if(body, "tool_name", provenance.tool_name);
  return body;
}

Json system_json(const SystemEvent& event) {
  using S = SystemEvent;
  Json body = Json::object();
  body["event"] = kSystemNames[event.value.index()];
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, S::QuotaWarning>) {
          body["agent_id"] = id_json(e.agent_id);
          body["resource"] = e.resource;
          body["usage_percent"] = float_json(e.usage_percent);
        } else if constexpr (std::is_same_v<E, S::HealthCheck>) {
          body["status"] = e.status;
        } else if constexpr (std::is_same_v<E, S::QuotaEnforced>) {
          body["agent_id"] = id_json(e.agent_id);
          body["spent"] = float_json(e.spent);
          body["limit"] = float_json(e.limit);
        } else if constexpr (std::is_same_v<E, S::ModelRouted>) {
          body["agent_id"] = id_json(e.agent_id);
          body["complexity"] = e.complexity;
          body["model"] = e.model;
        } else if constexpr (std::is_same_v<E, S::UserAction>) {
          body["user_id"] = e.user_id;
          body["action"] = e.action;
          body["result"] = e.result;
        } else if constexpr (std::is_same_v<E, S::HealthCheckFailed>) {
          body["agent_id"] = id_json(e.agent_id);
          body["unresponsive_secs"] = e.unresponsive_secs;
        } else if constexpr (std::is_same_v<E, S::CronJobCompleted> ||
                             std::is_same_v<E, S::CronJobFailed>) {
          body["job_id"] = e.job_id;
          body["job_name"] = e.job_name;
          body["agent_id"] = id_json(e.agent_id);
          if constexpr (std::is_same_v<E, S::CronJobCompleted>) {
            body["output_preview"] = e.output_preview;
          } else {
            body["error"] = e.error;
          }
          body["action_kind"] = optional_json(e.action_kind);
        } else if constexpr (std::is_same_v<E, S::AgentActivity>) {
          body["phase"] = e.phase;
          body["detail"] = optional_json(e.detail);
        } else if constexpr (std::is_same_v<E, S::TrajectoryRecorded>) {
          body["agent_id"] = id_json(e.agent_id);
          body["trajectory_node_id"] = e.trajectory_node_id;
          put_if(body, "episode_node_id", e.episode_node_id);
          put_if(body, "summary", e.summary);
        } else if constexpr (std::is_same_v<E, S::FailureLearned>) {
          body["agent_id"] = id_json(e.agent_id);
          body["failure_node_id"] = e.failure_node_id;
          put_if(body, "tool_name", e.tool_name);
          put_if(body, "source", e.source);
          put_if(body, "message_preview", e.message_preview);
        } else if constexpr (std::is_same_v<E, S::ApprovalPending>) {
          body["request_id"] = id_json(e.request_id);
          body["agent_id"] = id_json(e.agent_id);
          body["tool_name"] = e.tool_name;
          body["action_summary"] = e.action_summary;
        } else if constexpr (std::is_same_v<E, S::GraphMemoryWrite>) {
          body["agent_id"] = id_json(e.agent_id);
          body["kind"] = e.kind;
          if (e.provenance) body["provenance"] = provenance_json(*e.provenance);
        } else if constexpr (std::is_same_v<E, S::ImprovementProposalAdopted>) {
          body["agent_id"] = id_json(e.agent_id);
          body["proposal_id"] = id_json(e.proposal_id);
          body["graph_node_id"] = e.graph_node_id;
          body["kind"] = e.kind;
        } else if constexpr (std::is_same_v<E, S::WorkflowRunFinished>) {
          body["workflow_id"] = e.workflow_id;
          body["workflow_name"] = e.workflow_name;
          body["run_id"] = e.run_id;
          body["ok"] = e.ok;
          body["summary"] = e.summary;
        } else if constexpr (std::is_same_v<E, S::AgentAssistantReply>) {
          body["agent_id"] = id_json(e.agent_id);
          body["agent_name"] = e.agent_name;
          body["message_preview"] = e.message_preview;
        }
      },
      event.value);
  return body;
}

// {"event": name, then the members in their order}.
Json tagged_json(const std::string& event, const Json& members) {
  Json body = Json::object();
  body["event"] = event;
  if (members.is_object()) {
    for (const auto& [key, value] : members.items()) {
      if (key != "event") body[key] = value;
    }
  }
  return body;
}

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
  return std::visit(
      [](const auto& body) -> Json {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, MessagePayload>) return message_json(body);
        if constexpr (std::is_same_v<Body, ToolResultPayload>) return tool_result_json(body);
        if constexpr (std::is_same_v<Body, MemoryUpdate>) return memory_update_json(body);
        if constexpr (std::is_same_v<Body, LifecycleEvent>) return lifecycle_json(body);
        if constexpr (std::is_same_v<Body, NetworkEvent>) return network_json(body);
        if constexpr (std::is_same_v<Body, SystemEvent>) return system_json(body);
        if constexpr (std::is_same_v<Body, OrchestrationTraceEntry>) return trace_json(body);
        if constexpr (std::is_same_v<Body, MissionEvent>) {
          return tagged_json(body.event, body.members);
        }
        if constexpr (std::is_same_v<Body, CustomPayload>) {
          Json bytes = Json::array();
          for (const std::uint8_t byte : body.bytes) bytes.push_back(byte);
          return bytes;
        }
      },
      payload);
}

}  // namespace

void serialize_event_payload(const EventPayload& payload, std::string& out) {
  append(Json{{"type", kKindNames[payload.index()]}, {"data", body_json(payload)}}, out);
}

void serialize_message_payload(const MessagePayload& payload, std::string& out) {
  append(message_json(payload), out);
}

void serialize_tool_result_payload(const ToolResultPayload& payload, std::string& out) {
  append(tool_result_json(payload), out);
}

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

void serialize_system_event(const SystemEvent& event, std::string& out) {
  append(system_json(event), out);
}

void serialize_mission_event(const MissionEvent& event, std::string& out) {
  append(tagged_json(event.event, event.members), out);
}

void serialize_orchestration_trace(const OrchestrationTraceEntry& entry, std::string& out) {
  append(trace_json(entry), out);
}

}  // namespace velmiros::types
