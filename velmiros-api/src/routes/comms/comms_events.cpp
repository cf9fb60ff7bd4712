// Bus events as comms feed entries.
#include "velmiros/api/routes/comms/comms_events.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/api/routes/api_timestamp.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/events/event.hpp"
#include "velmiros/memory/audit/audit_log.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {
namespace {

// Turns two sources, live bus events and stored audit entries, into one kind of feed entry, which
// to_json_text() then writes. Each converter returns nullopt for what the feed does not show, so
// callers must expect gaps. Agent names come from the list the caller passes in, with the id or
// part of it as the fallback. Long message texts are shortened by bytes, at character boundaries,
// because half a character would make the JSON writer throw.
constexpr std::size_t kMessageDetailBytes = 200;

// Joins several lambdas into one visitor by inheriting each call operator; the template arguments
// are deduced from the braces.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// nullopt means the phase is not worth an entry, which drops the whole event. Unlisted phases
// still show: "waiting" with the detail "lock" reads "waiting: lock", and without a detail just
// "waiting".
std::optional<std::string> activity_detail(const types::SystemEvent::AgentActivity& activity) {
  const std::string& phase = activity.phase;
  if (phase == "done" || phase == "error") return std::nullopt;
  if (phase == "thinking") return "Thinking\u2026";
  if (phase == "tool_use") return "Using tool: " + activity.detail.value_or("tool");
  if (phase == "streaming") return "Writing response\u2026";
  if (!activity.detail) return phase;
  return phase + ": " + *activity.detail;
}

// The limit is in bytes, and the result can be shorter than asked where the limit falls inside a
// character.
std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(text.substr(0, text::floor_char_boundary(text, bytes)));
}

// "12 in / 34 out tokens" for a turn's audit entry, else the detail and the outcome.
std::string message_detail(std::string_view detail, std::string_view outcome) {
  constexpr std::string_view kDash = " \u2014 ";
  if (detail.starts_with("tokens_in=")) {
    std::vector<std::string_view> parts;
    std::string_view rest = detail;
    while (true) {
      auto at = rest.find(", ");
      // When no separator is left, find gives npos and substr takes the rest. The last piece is
      // therefore stored before the loop ends, and parts[0] exists even for a detail with no
      // comma.
      parts.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      // Steps over the two characters of ", ".
      rest.remove_prefix(at + 2);
    }
    std::string in(parts[0].substr(std::string_view("tokens_in=").size()));
    std::string out = "?";
    if (parts.size() >= 2 && parts[1].starts_with("tokens_out=")) {
      out = std::string(parts[1].substr(std::string_view("tokens_out=").size()));
    }
    if (outcome == "ok") return in + " in / " + out + " out tokens";
    return in + " in / " + out + " out" + std::string(kDash) + cut(outcome, 80);
  }
  if (outcome == "ok") return cut(detail, 200);
  // A failed turn shares the room between detail and outcome, so a long detail cannot push the
  // outcome out of sight.
  return cut(detail, 80) + std::string(kDash) + cut(outcome, 80);
}

}  // namespace

std::string_view comms_event_kind_name(CommsEventKind kind) {
  switch (kind) {
    case CommsEventKind::agent_message:
      return "agent_message";
    case CommsEventKind::agent_spawned:
      return "agent_spawned";
    case CommsEventKind::agent_terminated:
      return "agent_terminated";
    case CommsEventKind::task_posted:
      return "task_posted";
    case CommsEventKind::task_claimed:
      return "task_claimed";
    case CommsEventKind::task_completed:
      return "task_completed";
    case CommsEventKind::agent_activity:
      return "agent_activity";
  }
  // Reached only by a value outside the enumerators; a switch without a default lets compilers
  // point out a kind that was added but not named.
  return "agent_message";
}

std::string to_json_text(const CommsEvent& event) {
  // The ordered type keeps the keys as written here; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json out = {{"id", event.id},
                                {"timestamp", event.timestamp},
                                {"kind", comms_event_kind_name(event.kind)},
                                {"source_id", event.source_id},
                                {"source_name", event.source_name},
                                {"target_id", event.target_id},
                                {"target_name", event.target_name},
                                {"detail", event.detail}};
  return out.dump();
}

// An id not in the list, such as that of an agent already removed, is returned as its own name, so
// the entry is never nameless.
std::string agent_name_for_id(const std::vector<kernel::AgentSummary>& agents,
                              std::string_view id) {
  for (const auto& entry : agents) {
    if (base::to_string(entry.id) == id) return entry.name;
  }
  return std::string(id);
}

// Id, time and source are filled in for each event before its payload is looked at; the visitor
// then adds kind, target and detail, or returns false to discard the entry.
std::optional<CommsEvent> comms_event_from_bus_event(
    const kernel::Event& event, const std::vector<kernel::AgentSummary>& agents) {
  CommsEvent out;
  out.id = base::to_string(event.id);
  out.timestamp = api_timestamp(event.timestamp);
  out.source_id = base::to_string(event.source);
  out.source_name = agent_name_for_id(agents, out.source_id);
  auto set_target = [&](const base::Uuid& id) {
    out.target_id = base::to_string(id);
    out.target_name = agent_name_for_id(agents, out.target_id);
  };
  // The lambdas naming a payload type win over the generic one, as overload resolution prefers a
  // non-template on an equal match. A new payload type therefore compiles and is left out until it
  // gets its own lambda.
  bool kept = std::visit(
      Overloaded{
          [&](const types::MessagePayload& message) {
            out.kind = CommsEventKind::agent_message;
            // A message aimed at anything but a single agent is still listed, with its target
            // fields left as they were.
            if (const auto* agent = std::get_if<kernel::EventTarget::Agent>(&event.target.value)) {
              set_target(agent->agent_id);
            }
            const std::string& content = message.content;
            out.detail = content.substr(0, text::floor_char_boundary(content, kMessageDetailBytes));
            return true;
          },
          [&](const types::LifecycleEvent& lifecycle) {
            if (const auto* spawned =
                    std::get_if<types::LifecycleEvent::Spawned>(&lifecycle.value)) {
              out.kind = CommsEventKind::agent_spawned;
              out.target_id = base::to_string(spawned->agent_id);
              // The name is taken from the event itself, so it does not depend on the agent being
              // in the caller's list.
              out.target_name = spawned->name;
              out.detail = "Agent '" + spawned->name + "' spawned";
              return true;
            }
            if (const auto* ended =
                    std::get_if<types::LifecycleEvent::Terminated>(&lifecycle.value)) {
              out.kind = CommsEventKind::agent_terminated;
              set_target(ended->agent_id);
              out.detail = "Terminated: " + ended->reason;
              return true;
            }
            return false;
          },
          [&](const types::SystemEvent& system) {
            const auto* activity = std::get_if<types::SystemEvent::AgentActivity>(&system.value);
            if (!activity) return false;
            auto detail = activity_detail(*activity);
            // Finished and failed turns end here.
            if (!detail) return false;
            out.kind = CommsEventKind::agent_activity;
            out.detail = std::move(*detail);
            return true;
          },
          [](const auto&) { return false; },
      },
      event.payload);
  if (!kept) return std::nullopt;
  return out;
}

// Only three audit actions become entries; the rest return before the common fields are set.
std::optional<CommsEvent> comms_event_from_audit_entry(
    const memory::AuditEntry& entry, const std::vector<kernel::AgentSummary>& agents) {
  CommsEvent out;
  switch (entry.action) {
    case types::AuditAction::AgentMessage:
      // The agent's turn: the audit does not tell who it answered (the user, a channel or
      // another agent, whose message is listed on its own), so no receiver is named.
      out.kind = CommsEventKind::agent_message;
      out.detail = message_detail(entry.detail, entry.outcome);
      break;
    case types::AuditAction::AgentSpawn:
      out.kind = CommsEventKind::agent_spawned;
      out.detail = "Agent spawned: " + cut(entry.detail, 100);
      break;
    case types::AuditAction::AgentKill:
      out.kind = CommsEventKind::agent_terminated;
      out.detail = "Agent killed: " + cut(entry.detail, 100);
      break;
    default:
      return std::nullopt;
  }
  // The prefix sets these ids apart from the UUIDs of bus events: sequence number 42 gives
  // "audit-42".
  out.id = "audit-" + std::to_string(entry.seq);
  out.timestamp = entry.timestamp;
  out.source_id = entry.agent_id;
  out.source_name = cut(entry.agent_id, 12);
  bool named = false;
  for (const auto& agent : agents) {
    if (base::to_string(agent.id) == entry.agent_id) {
      out.source_name = agent.name;
      named = true;
      break;
    }
  }
  // Entries with no agent behind them get a readable source; a name found in the list is left
  // alone.
  if (!named && (entry.agent_id.empty() || entry.agent_id == "system")) out.source_name = "system";
  return out;
}

}  // namespace velmiros::api
