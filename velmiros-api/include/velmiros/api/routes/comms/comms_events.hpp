// The comms feed's entries: one bus event becomes one entry, or none, with agent names looked
// up in a snapshot of the registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::kernel {
struct AgentSummary;
struct Event;
}  // namespace velmiros::kernel
namespace velmiros::memory {
struct AuditEntry;
}

namespace velmiros::api {

enum class CommsEventKind {
  agent_message,
  agent_spawned,
  agent_terminated,
  task_posted,
  task_claimed,
  task_completed,
  agent_activity,
};

std::string_view comms_event_kind_name(CommsEventKind kind);

struct CommsEvent {
  std::string id;
  std::string timestamp;
  CommsEventKind kind = CommsEventKind::agent_message;
  std::string source_id;
  std::string source_name;
  std::string target_id;
  std::string target_name;
  std::string detail;
};

// The object with its keys in declaration order.
std::string to_json_text(const CommsEvent& event);

// The name of the first entry whose hyphenated id equals `id`; else `id` itself.
std::string agent_name_for_id(const std::vector<kernel::AgentSummary>& agents, std::string_view id);

// Messages, spawns, terminations and agent activity become entries; other events none.
std::optional<CommsEvent> comms_event_from_bus_event(
    const kernel::Event& event, const std::vector<kernel::AgentSummary>& agents);

// Agent messages, spawns and kills of the audit trail become entries; other actions none.
std::optional<CommsEvent> comms_event_from_audit_entry(
    const memory::AuditEntry& entry, const std::vector<kernel::AgentSummary>& agents);

}  // namespace velmiros::api
