// The trigger store, its matching of events and the JSON form of its patterns.
#include "velmiros/kernel/triggers/trigger_engine.hpp"

#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/text_replace.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/printed_form.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// The logger is built on the first call, so it does not depend on the order in which static
// objects of other files are set up.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::triggers");
  return instance;
}

// The position of a tag is the index of its kind in the TriggerPattern variant.
// trigger_pattern_tag goes from index to tag and read_trigger_pattern_variant from tag to index,
// so the order must stay that of the variant, and kHasFields must follow the same order. Position
// 4, for example, is "system_keyword", and kHasFields[4] is true because it carries a keyword.
constexpr std::array<std::string_view, 10> kPatternTags{
    "lifecycle",      "agent_spawned",      "agent_terminated",   "system",
    "system_keyword", "memory_update",      "memory_key_pattern", "all",
    "content_match",  "orchestration_trace"};
// Kinds that carry fields.
constexpr std::array<bool, 10> kHasFields{false, true, false, false, true,
                                          false, true, false, true,  true};

// A limit in bytes for the event preview in a wake-up context; cut may stop a little earlier so
// that no character is split.
constexpr std::size_t kPreviewBytes = 500;
// The trace id of a wake-up turn outside an orchestration: this prefix and the trigger id.
constexpr std::string_view kWakeTracePrefix = "trigger-wake-";

std::string found(const nlohmann::json& value) {
  return document::describe_found(document::from_json(value));
}

std::string expected_tags() {
  return document::read_errors::expected_names(
      std::vector<std::string_view>(kPatternTags.begin(), kPatternTags.end()));
}

// An empty needle is found in every text. An empty name, key, keyword or substring in a pattern
// therefore matches each event of the right type.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The kind name of a trace entry. Its owner writes the kind as an object tagged by "type"
// beside the kind's fields; a bare name and an object keyed by the name are read too.
std::string trace_kind(const types::OrchestrationTraceEntry& entry) {
  const auto& kind = entry.event_type;
  if (kind.is_string()) return kind.get<std::string>();
  // A kind that is neither text nor a filled object has the empty name, so a pattern that lists
  // real event types does not match it.
  if (!kind.is_object() || kind.empty()) return {};
  // The tag is tried before the key form: {"type": "plan_started", "steps": 3} and
  // {"plan_started": {"steps": 3}} both give "plan_started". A "type" that is not a string does
  // not count as a tag, and the first key is then taken as the name.
  if (auto tag = kind.find("type"); tag != kind.end() && tag->is_string()) {
    return tag->get<std::string>();
  }
  return kind.begin().key();
}

// The kind's fields: the members beside "type", or the value of the one key naming the kind.
nlohmann::ordered_json trace_kind_fields(const types::OrchestrationTraceEntry& entry) {
  const auto& kind = entry.event_type;
  if (!kind.is_object() || kind.empty()) return nlohmann::ordered_json::object();
  // This test has to stay the same as the one in trace_kind. If the two differed, the name could
  // be read from one form and the fields from the other.
  if (auto tag = kind.find("type"); tag != kind.end() && tag->is_string()) {
    // The entry is const, so the tag is erased from a copy.
    nlohmann::ordered_json fields = kind;
    fields.erase("type");
    return fields;
  }
  return kind.begin().value();
}

// Turns a snake_case name into the form used for type names: each underscore is dropped and the
// next character raised if it is a lowercase ASCII letter, so "plan_started" becomes
// "PlanStarted". Letters that are already capitals stay as they are.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// A value of a trace kind or a mission event in the words of a wake-up text: texts quoted with
// escapes, floats in their shortest form (a missing one was not finite), lists in brackets.
std::string printed_value(const nlohmann::ordered_json& value) {
  if (value.is_string()) return document::printed_text(value.get<std::string>());
  if (value.is_number_float()) return document::printed_float(value.get<double>());
  // JSON has no form for NaN or infinity, and the JSON library writes such a number as null, so
  // null is shown as a number here and not as a missing value.
  if (value.is_null()) return "NaN";
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      out += (i == 0 ? "" : ", ") + printed_value(value[i]);
    }
    return out + "]";
  }
  // Integers, booleans and objects end up here as compact JSON. The replace handler puts a
  // substitute character in place of invalid UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string agent_id_text(const nlohmann::ordered_json& value) {
  return "AgentId(" + (value.is_string() ? value.get<std::string>() : value.dump()) + ")";
}

// Builds the text that describe_event puts after the trace id: the kind's name in camel case, then
// its fields in braces. ContentMatch patterns search this text, so a change of wording can change
// which triggers fire.
std::string trace_kind_debug(const types::OrchestrationTraceEntry& entry) {
  const std::string kind = trace_kind(entry);
  std::string out = camel_case(kind);
  auto fields = trace_kind_fields(entry);
  // The JSON form leaves an empty follow-up list out; the text form shows every field.
  if (kind == "plan_started" && !fields.contains("planner_follow_ups")) {
    // ordered_json keeps insertion order, so the added empty list is shown as the last field.
    fields["planner_follow_ups"] = nlohmann::ordered_json::array();
  }
  // A kind without fields is shown as the bare name, without braces.
  if (!fields.is_object() || fields.empty()) return out;
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : fields.items()) {
    if (!first) out += ", ";
    first = false;
    std::string shown;
    // Agent ids arrive as plain JSON strings. Only the field name tells them from other texts, so
    // these two fields are picked out by name and wrapped in "AgentId(...)".
    if (k == "target_agent") {
      shown = agent_id_text(v);
    } else if (k == "agents_used" && v.is_array()) {
      shown = "[";
      for (std::size_t i = 0; i < v.size(); ++i)
        shown += (i == 0 ? "" : ", ") + agent_id_text(v[i]);
      shown += "]";
    } else if ((k == "cost_usd" || k == "total_cost_usd" || k == "confidence") && v.is_number()) {
      // The test accepts integers as well: a cost that arrived as 1 takes the same float printing
      // as 1.5, where printed_value would dump it as an integer.
      shown = document::printed_float(v.get<double>());
    } else {
      shown = printed_value(v);
    }
    out += k + ": " + shown;
  }
  return out + " }";
}

// The structural debug text: `Name`, or `Name { a: 1, b: "x" }`.
class Debug {
 public:
  // Starts with the name alone. The field methods return the object itself, so calls are chained,
  // the fields appear in the order of the calls, and str() ends the chain.
  // Debug("HealthCheck").text("status", "ok").str() gives HealthCheck { status: "ok" }.
  explicit Debug(std::string_view name) : out_(name) {}
  // The JSON dump supplies the quotes and escapes, and replaces invalid UTF-8 instead of throwing.
  Debug& text(std::string_view name, std::string_view value) {
    return raw(name, nlohmann::json(std::string(value))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  Debug& agent(std::string_view name, const base::Uuid& id) {
    return raw(name, "AgentId(" + base::to_string(id) + ")");
  }
  Debug& uuid(std::string_view name, const base::Uuid& id) {
    return raw(name, base::to_string(id));
  }
  Debug& number(std::string_view name, std::uint64_t value) {
    return raw(name, std::to_string(value));
  }
  Debug& real(std::string_view name, double value) {
    return raw(name, document::format_float(value));
  }
  Debug& flag(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
  Debug& optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return raw(name, "None");
    return raw(name, "Some(" +
                         nlohmann::json(*value).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace) +
                         ")");
  }
  // The other field methods all pass through here. The value goes in without quotes or escapes, so
  // a caller hands over text that is already in its final form, such as a finished list or a
  // nested Debug text. The first field opens the brace and later ones add a comma.
  Debug& raw(std::string_view name, std::string_view value) {
    out_ += fields_ == 0 ? " { " : ", ";
    out_ += std::string(name) + ": " + std::string(value);
    ++fields_;
    return *this;
  }
  // The closing brace is added to the returned text only, so out_ stays open, and it appears only
  // if raw opened one.
  std::string str() const { return fields_ == 0 ? out_ : out_ + " }"; }

 private:
  std::string out_;
  int fields_ = 0;
};

// Gives "None" or "Some(...)" around a nested Debug text. The caller must add it with raw, because
// text would quote and escape the whole of it.
std::string provenance_debug(const std::optional<types::GraphMemoryWriteProvenance>& p) {
  if (!p) return "None";
  std::string ids = "[";
  for (std::size_t i = 0; i < p->node_ids.size(); ++i) {
    if (i) ids += ", ";
    ids += nlohmann::json(p->node_ids[i])
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  ids += "]";
  return "Some(" +
         Debug("GraphMemoryWriteProvenance")
             .raw("node_ids", ids)
             .optional_text("node_kind", p->node_kind)
             .optional_text("reason", p->reason)
             .optional_text("summary", p->summary)
             .optional_text("trace_id", p->trace_id)
             .optional_text("tool_name", p->tool_name)
             .str() +
         ")";
}

// An empty text counts as missing here. The tool and source of a learned failure are tested for
// presence alone, so an empty one of those stays empty.
std::string or_dash(const std::optional<std::string>& value) {
  return value && !value->empty() ? *value : "—";
}

// The limit is in bytes, not characters, and is moved back to a character boundary so that the
// result does not end inside a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(text.substr(0, text::floor_char_boundary(text, bytes)));
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  // The size argument keeps the write inside the buffer and the result ends with a null, so a very
  // large number is cut at 63 characters. fixed(82.34, 1) gives "82.3".
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// The sentence for a system event, as seen by people, by {{event}} in a prompt and by ContentMatch
// patterns. SystemKeyword patterns do not read it: they search system_event_debug_text, so the two
// texts can match different words for the same event.
std::string describe_system(const types::SystemEvent& event) {
  using S = types::SystemEvent;
  // The branches are chosen at compile time and the last one has no test of its own. A new
  // alternative without a branch falls into it and fails to compile unless it has the same
  // members.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        const auto id = [](const base::Uuid& u) { return base::to_string(u); };
        if constexpr (std::is_same_v<T, S::KernelStarted>) {
          return "Kernel started";
        } else if constexpr (std::is_same_v<T, S::KernelStopping>) {
          return "Kernel stopping";
        } else if constexpr (std::is_same_v<T, S::QuotaWarning>) {
          return "Quota warning: agent " + id(e.agent_id) + ", " + e.resource + " at " +
                 fixed(e.usage_percent, 1) + "%";
        } else if constexpr (std::is_same_v<T, S::HealthCheck>) {
          return "Health check: " + e.status;
        } else if constexpr (std::is_same_v<T, S::QuotaEnforced>) {
          return "Quota enforced: agent " + id(e.agent_id) + ", spent $" + fixed(e.spent, 4) +
                 " / $" + fixed(e.limit, 4);
        } else if constexpr (std::is_same_v<T, S::ModelRouted>) {
          return "Model routed: agent " + id(e.agent_id) + ", complexity=" + e.complexity +
                 ", model=" + e.model;
        } else if constexpr (std::is_same_v<T, S::UserAction>) {
          return "User action: " + e.user_id + " " + e.action + " -> " + e.result;
        } else if constexpr (std::is_same_v<T, S::HealthCheckFailed>) {
          return "Health check failed: agent " + id(e.agent_id) + ", unresponsive for " +
                 std::to_string(e.unresponsive_secs) + "s";
        } else if constexpr (std::is_same_v<T, S::CronJobCompleted> ||
                             std::is_same_v<T, S::CronJobFailed>) {
          // The action kind is put in with its own leading space, so a missing or empty one leaves
          // no gap: "Cron job completed (x): ..." against "Cron job completed: ...".
          const std::string kind =
              e.action_kind && !e.action_kind->empty() ? " (" + *e.action_kind + ")" : "";
          // The test is repeated at compile time because the two types end in different members:
          // output_preview for a completed job and error for a failed one.
          if constexpr (std::is_same_v<T, S::CronJobCompleted>) {
            return "Cron job completed" + kind + ": " + e.job_name + " (" + e.job_id +
                   ") for agent " + id(e.agent_id) + ": " + e.output_preview;
          } else {
            return "Cron job failed" + kind + ": " + e.job_name + " (" + e.job_id + ") for agent " +
                   id(e.agent_id) + ": " + e.error;
          }
        } else if constexpr (std::is_same_v<T, S::AgentActivity>) {
          return e.detail ? "Agent activity: " + e.phase + " (" + *e.detail + ")"
                          : "Agent activity: " + e.phase;
        } else if constexpr (std::is_same_v<T, S::TrajectoryRecorded>) {
          return "Trajectory recorded: agent " + id(e.agent_id) + ", traj=" + e.trajectory_node_id +
                 ", episode=" + or_dash(e.episode_node_id) + ": " + e.summary.value_or("");
        } else if constexpr (std::is_same_v<T, S::FailureLearned>) {
          return "Failure learned: agent " + id(e.agent_id) + ", id=" + e.failure_node_id +
                 ", tool=" + (e.tool_name ? *e.tool_name : "—") +
                 ", source=" + (e.source ? *e.source : "—") + ": " + e.message_preview.value_or("");
        } else if constexpr (std::is_same_v<T, S::ApprovalPending>) {
          return "Approval pending: " + e.tool_name + " for agent " + id(e.agent_id) + " (" +
                 id(e.request_id) + "): " + e.action_summary;
        } else if constexpr (std::is_same_v<T, S::GraphMemoryWrite>) {
          std::string out = "Graph memory write: agent " + id(e.agent_id) + ", kind=" + e.kind;
          // The dash and summary are added only if both the provenance and its summary exist; the
          // other provenance fields appear only in the debug text.
          if (e.provenance && e.provenance->summary) out += " — " + *e.provenance->summary;
          return out;
        } else if constexpr (std::is_same_v<T, S::ImprovementProposalAdopted>) {
          return "Improvement proposal adopted: agent " + id(e.agent_id) +
                 ", proposal=" + id(e.proposal_id) + ", graph=" + e.graph_node_id +
                 ", kind=" + (e.kind.empty() ? std::string("—") : e.kind);
        } else if constexpr (std::is_same_v<T, S::WorkflowRunFinished>) {
          return "Workflow " + e.workflow_name + " run " + e.run_id + " " +
                 (e.ok ? "completed" : "failed") + ": " + e.summary;
        } else {
          return "Agent '" + e.agent_name + "' (" + id(e.agent_id) +
                 ") replied: " + e.message_preview;
        }
      },
      event.value);
}

std::string network_debug(const types::NetworkEvent& event) {
  using N = types::NetworkEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, N::PeerConnected>) {
          return Debug("PeerConnected").text("peer_id", e.peer_id).str();
        } else if constexpr (std::is_same_v<T, N::PeerDisconnected>) {
          return Debug("PeerDisconnected").text("peer_id", e.peer_id).str();
        } else if constexpr (std::is_same_v<T, N::MessageReceived>) {
          return Debug("MessageReceived")
              .text("from_peer", e.from_peer)
              .text("from_agent", e.from_agent)
              .str();
        } else {
          // The list is joined by hand with each provider quoted, then added with raw so that it
          // is not quoted a second time as one text.
          std::string list = "[";
          for (std::size_t i = 0; i < e.providers.size(); ++i) {
            if (i) list += ", ";
            list += nlohmann::json(e.providers[i])
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          }
          return Debug("DiscoveryResult")
              .text("service", e.service)
              .raw("providers", list + "]")
              .str();
        }
      },
      event.value);
}

// The fields of each mission event kind in their declared order; a field missing from the
// event's members is an absent optional.
const std::vector<std::string_view>* mission_event_fields(std::string_view kind) {
  using Fields = std::vector<std::string_view>;
  // Built once, on the first call. The keys and field names are views of string literals, which
  // live as long as the program. The order inside a list is the order in which mission_debug shows
  // the fields.
  static const std::map<std::string_view, Fields> kFields = {
      {"mission_accepted", {"mission_id"}},
      {"mission_paused", {"mission_id"}},
      {"mission_resumed", {"mission_id"}},
      {"mission_run_started", {"mission_id"}},
      {"worker_selected_feature", {"mission_id", "feature_id", "agent_id"}},
      {"worker_completed",
       {"mission_id", "feature_id", "success_state", "commit_or_snapshot", "handoff"}},
      {"worker_failed", {"mission_id", "feature_id", "reason"}},
      {"milestone_validation_triggered", {"mission_id", "milestone"}},
      {"orchestrator_override", {"mission_id", "reason"}},
      {"mission_state_changed", {"mission_id", "from", "to"}},
      {"assertion_updated", {"mission_id", "assertion_id", "old_state", "new_state"}},
      {"mission_resume_required", {"mission_id", "objective_preview", "last_state"}},
  };
  auto found = kFields.find(kind);
  // The pointer leads into the static table and stays valid after the call; null tells
  // mission_debug that the kind is not in the table.
  return found == kFields.end() ? nullptr : &found->second;
}

// A record inside a mission event (a hand-off) by the same rule: its name, then its fields.
std::string record_debug(std::string_view name, const nlohmann::ordered_json& record) {
  // Anything but a filled object is reduced to the name: an empty hand-off is shown as "Handoff",
  // and so is one that is a plain text.
  if (!record.is_object() || record.empty()) return std::string(name);
  std::string out = std::string(name) + " { ";
  bool first = true;
  for (const auto& [k, v] : record.items()) {
    // A nested object has no type name of its own, so it is named after its key: {"check_run":
    // {"ok": true}} is shown as check_run: CheckRun { ok: true }.
    out += (first ? "" : ", ") + k + ": " +
           (v.is_object() ? record_debug(camel_case(k), v) : printed_value(v));
    first = false;
  }
  return out + " }";
}

std::string mission_field_debug(std::string_view field, const nlohmann::ordered_json* value) {
  // These two are the optional fields, shown as None or Some(...). They are handled first because
  // the step below turns a missing value into an empty text, which would hide the difference.
  if (field == "commit_or_snapshot" || field == "handoff") {
    if (value == nullptr || value->is_null()) return "None";
    return "Some(" +
           (field == "handoff" ? record_debug("Handoff", *value) : printed_value(*value)) + ")";
  }
  // Static, because value is pointed at it below. A missing field that is not optional is shown as
  // an empty text, so the field's name still appears.
  static const nlohmann::ordered_json kEmptyText = "";
  if (value == nullptr) value = &kEmptyText;
  if (field == "mission_id" || field == "feature_id") {
    return (field == "mission_id" ? "MissionId(" : "FeatureId(") + printed_value(*value) + ")";
  }
  // States show by their names in the record: running is Running, orchestrator_turn is
  // OrchestratorTurn.
  if ((field == "from" || field == "to" || field == "last_state" || field == "old_state" ||
       field == "new_state") &&
      value->is_string()) {
    // camel_case returns the name without quotes, which is why states do not go through
    // printed_value. A state that is not a string does go through it, below.
    return camel_case(value->get<std::string>());
  }
  return printed_value(*value);
}

std::string mission_debug(const types::MissionEvent& event) {
  std::string out = camel_case(event.event);
  const auto* fields = mission_event_fields(event.event);
  std::vector<std::pair<std::string, std::string>> shown;
  if (fields != nullptr) {
    for (std::string_view field : *fields) {
      auto it = event.members.find(std::string(field));
      // A null pointer, not a JSON null, stands for a missing member. mission_field_debug shows
      // both as None for an optional field but treats them differently for the others.
      shown.emplace_back(std::string(field),
                         mission_field_debug(field, it == event.members.end() ? nullptr : &*it));
    }
  } else {
    // For a kind that is not in the table the members are shown as they come, without the wrappers
    // for ids and states, so an unknown kind still gives a usable text.
    for (const auto& [k, v] : event.members.items()) shown.emplace_back(k, printed_value(v));
  }
  if (shown.empty()) return out;
  out += " { ";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    out += (i == 0 ? "" : ", ") + shown[i].first + ": " + shown[i].second;
  }
  return out + " }";
}

// Decides whether one pattern accepts one event. The description is passed in because
// evaluate_triggers makes it once and uses it for each trigger; only ContentMatch reads it here.
bool matches(const TriggerPattern& pattern, const types::EventPayload& payload,
             const std::string& description) {
  using P = TriggerPattern;
  // The payload holds one type at a time, so at most one of these three pointers is set. Each
  // branch tests its pointer first, and an event of another type simply does not match.
  const auto* lifecycle = std::get_if<types::LifecycleEvent>(&payload);
  const auto* system = std::get_if<types::SystemEvent>(&payload);
  const auto* memory = std::get_if<types::MemoryUpdate>(&payload);
  return std::visit(
      [&](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, P::Lifecycle>) {
          return lifecycle != nullptr;
        } else if constexpr (std::is_same_v<T, P::AgentSpawned>) {
          if (!lifecycle) return false;
          const auto* spawned = std::get_if<types::LifecycleEvent::Spawned>(&lifecycle->value);
          // "*" is a wildcard only as the whole pattern; anything else is a case-sensitive
          // substring. "cod" accepts an agent named "my-coder", while "cod*" needs a real star in
          // the name.
          return spawned && (p.name_pattern == "*" || contains(spawned->name, p.name_pattern));
        } else if constexpr (std::is_same_v<T, P::AgentTerminated>) {
          // A crash counts as a termination, so one pattern covers both ways for an agent to end.
          return lifecycle &&
                 (std::holds_alternative<types::LifecycleEvent::Terminated>(lifecycle->value) ||
                  std::holds_alternative<types::LifecycleEvent::Crashed>(lifecycle->value));
        } else if constexpr (std::is_same_v<T, P::System>) {
          return system != nullptr;
        } else if constexpr (std::is_same_v<T, P::SystemKeyword>) {
          // The search runs over the debug text, ignores case, and sees type and field names as
          // well as values. The keyword "quota" accepts QuotaWarning and QuotaEnforced events, and
          // "usage_percent" accepts each QuotaWarning whatever its value.
          return system && contains(text::unicode_lower(system_event_debug_text(*system)),
                                    text::unicode_lower(p.keyword));
        } else if constexpr (std::is_same_v<T, P::MemoryUpdate>) {
          return memory != nullptr;
        } else if constexpr (std::is_same_v<T, P::MemoryKeyPattern>) {
          // The same rule as for agent names: a lone "*" or a case-sensitive substring of the key.
          return memory && (p.key_pattern == "*" || contains(memory->key, p.key_pattern));
        } else if constexpr (std::is_same_v<T, P::All>) {
          return true;
        } else if constexpr (std::is_same_v<T, P::ContentMatch>) {
          // Works on any type of event, since each one has a description. Case is ignored on both
          // sides.
          return contains(text::unicode_lower(description), text::unicode_lower(p.substring));
        } else {
          const auto* trace = std::get_if<types::OrchestrationTraceEntry>(&payload);
          if (!trace) return false;
          // The filters add up: each one that is set must hold, and one that is not set accepts
          // everything. With none set and an empty list of event types, each trace entry matches.
          if (p.orchestrator_id && *p.orchestrator_id != trace->orchestrator_id) return false;
          if (p.trace_id_substring && !contains(trace->trace_id, *p.trace_id_substring)) {
            return false;
          }
          if (p.event_types.empty()) return true;
          // Event types are compared whole and with case, in the snake_case form of the entry:
          // "plan_started" matches, "plan" and "PlanStarted" do not.
          const std::string kind = trace_kind(*trace);
          for (const auto& t : p.event_types) {
            if (t == kind) return true;
          }
          return false;
        }
      },
      pattern.value);
}

// Builds the orchestration context of the turn that a fired trigger starts. An orchestration trace
// event makes the turn part of that trace; any other event gives it a trace id of its own, made
// from the trigger's id.
types::OrchestrationContext wake_context(const Trigger& trigger, const types::EventPayload& payload,
                                         const std::string& description,
                                         std::optional<std::uint64_t> budget) {
  auto context = runtime::new_root_orchestration_context(
      trigger.agent_id, types::OrchestrationPattern{types::OrchestrationPattern::AdHoc{}});
  if (const auto* trace = std::get_if<types::OrchestrationTraceEntry>(&payload)) {
    context.trace_id = trace->trace_id;
    // The woken agent is placed directly under the orchestrator, so the chain has two members and
    // the depth is 1.
    context.call_chain = {trace->orchestrator_id, trigger.agent_id};
    context.depth = 1;
    // What the root context may have put there is dropped, so the turn sees the metadata of the
    // trace entry and the two values added below.
    context.shared_vars.clear();
    if (trace->metadata.is_object()) {
      for (const auto& [k, v] : trace->metadata.items()) context.shared_vars[k] = v;
    }
    // Written after the metadata, so these two values win over metadata members of the same name.
    context.shared_vars["trigger_source_agent"] = base::to_string(trace->agent_id);
    // Takes the kind's name through trace_kind, so the value is the same whichever JSON form the
    // entry used.
    context.shared_vars["trigger_event_type"] = trace_kind(*trace);
  } else {
    // wake_trigger_of reads the trigger's id back out of this text, so the prefix must be followed
    // by the id and nothing else. A turn that joined a trace above carries that trace's id instead
    // and does not name its trigger.
    context.trace_id = std::string(kWakeTracePrefix) + base::to_string(trigger.id);
    context.shared_vars["trigger_id"] = base::to_string(trigger.id);
    context.shared_vars["trigger_pattern"] = std::string(trigger_pattern_tag(trigger.pattern));
    context.shared_vars["trigger_event_preview"] = cut(description, kPreviewBytes);
  }
  // The default only fills a gap; a budget the context already has is kept. If the caller gave no
  // default either, the field stays empty.
  if (!context.remaining_budget_ms) context.remaining_budget_ms = budget;
  return context;
}

// Reads a required text field. A missing field and one of the wrong type give different error
// kinds, and a JSON null counts as the wrong type, not as missing.
std::expected<std::string, TriggerPatternError> string_field(const nlohmann::json& fields,
                                                             std::string_view name) {
  auto it = fields.find(std::string(name));
  if (it == fields.end()) {
    return std::unexpected(TriggerPatternError::of(TriggerPatternErrorKind::MissingField,
                                                   "missing field `" + std::string(name) + "`"));
  }
  if (!it->is_string()) {
    return std::unexpected(
        TriggerPatternError::of(TriggerPatternErrorKind::InvalidType,
                                "invalid type: " + found(*it) + ", expected a string"));
  }
  return it->get<std::string>();
}

}  // namespace

// Relies on kPatternTags having the order of the variant. The result is a view of a string
// literal, so it does not depend on the pattern's lifetime.
std::string_view trigger_pattern_tag(const TriggerPattern& pattern) {
  return kPatternTags[pattern.value.index()];
}

// The reverse of the trace id made in wake_context. Its result is what evaluate_triggers takes as
// wake_trigger, to keep a trigger from firing on events of the turn it started. A trace id without
// the prefix gives nothing.
std::optional<base::Uuid> wake_trigger_of(const types::OrchestrationContext& context) {
  const std::string_view trace = context.trace_id;
  if (!trace.starts_with(kWakeTracePrefix)) return std::nullopt;
  return base::parse_uuid(trace.substr(kWakeTracePrefix.size()));
}

// Returns the position in kPatternTags, which read_kind then uses as the index of the variant.
// Tags are compared with case, so "All" is unknown; the error lists the accepted names.
std::expected<std::size_t, TriggerPatternError> read_trigger_pattern_variant(std::string_view tag) {
  for (std::size_t i = 0; i < kPatternTags.size(); ++i) {
    if (kPatternTags[i] == tag) return i;
  }
  return std::unexpected(TriggerPatternError::of(
      TriggerPatternErrorKind::UnknownVariant,
      "unknown variant `" + std::string(tag) + "`, expected " + expected_tags()));
}

namespace {

using Kinds = decltype(TriggerPattern::value);

// The key under which a kind that holds one text writes it; empty for the other kinds.
template <class T>
constexpr std::string_view text_key() {
  using P = TriggerPattern;
  // A kind that holds one text needs its key here. Both read_kind and write_trigger_pattern use a
  // non-empty key as the sign of such a kind; without one, read_kind would treat a kind with
  // members as an orchestration trace.
  if constexpr (std::is_same_v<T, P::AgentSpawned>) return "name_pattern";
  if constexpr (std::is_same_v<T, P::SystemKeyword>) return "keyword";
  if constexpr (std::is_same_v<T, P::MemoryKeyPattern>) return "key_pattern";
  if constexpr (std::is_same_v<T, P::ContentMatch>) return "substring";
  return {};
}

// The one member of such a kind.
template <class T>
auto& text_of(T& kind) {
  // The binding takes the struct apart without naming its member, so it works for each text kind
  // although their members have different names. It needs exactly one member: a second one stops
  // the code from compiling. The returned reference points into the caller's object.
  auto& [value] = kind;
  return value;
}

std::expected<TriggerPattern, TriggerPatternError> read_orchestration_trace(
    const nlohmann::json& fields) {
  TriggerPattern::OrchestrationTrace trace;
  // The one required field. It may be an empty list, which matches takes as all event types, but
  // it may not be left out or null.
  auto types_it = fields.find("event_types");
  if (types_it == fields.end()) {
    return std::unexpected(TriggerPatternError::of(TriggerPatternErrorKind::MissingField,
                                                   std::string("missing field `event_types`")));
  }
  if (!types_it->is_array()) {
    return std::unexpected(
        TriggerPatternError::of(TriggerPatternErrorKind::InvalidType,
                                "invalid type: " + found(*types_it) + ", expected a sequence"));
  }
  // The first element that is not a string ends the read with an error, and the partly filled
  // trace is dropped with it.
  for (const auto& t : *types_it) {
    if (!t.is_string()) {
      return std::unexpected(
          TriggerPatternError::of(TriggerPatternErrorKind::InvalidType,
                                  "invalid type: " + found(t) + ", expected a string"));
    }
    trace.event_types.push_back(t.get<std::string>());
  }
  // Null and a missing field mean the same here: no filter. write_trigger_pattern writes null for
  // an unset filter, so what it writes can be read back.
  if (auto it = fields.find("trace_id_substring"); it != fields.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(
          TriggerPatternError::of(TriggerPatternErrorKind::InvalidType,
                                  "invalid type: " + found(*it) + ", expected a string"));
    }
    trace.trace_id_substring = it->get<std::string>();
  }
  if (auto it = fields.find("orchestrator_id"); it != fields.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(TriggerPatternError::of(
          TriggerPatternErrorKind::InvalidType,
          "invalid type: " + found(*it) + ", expected a formatted UUID string"));
    }
    // A value of the wrong JSON type was refused above as InvalidType; a string that does not
    // parse as an id is InvalidValue. The dump in that message shows the string with its quotes.
    auto id = base::parse_uuid_any_form(it->get<std::string>());
    if (!id) {
      return std::unexpected(TriggerPatternError::of(
          TriggerPatternErrorKind::InvalidValue,
          "invalid value: string " + it->dump() + ", expected a formatted UUID string"));
    }
    trace.orchestrator_id = *id;
  }
  return TriggerPattern{std::move(trace)};
}

// The kind at `index`, from its fields (an object for the kinds that have fields).
template <std::size_t I = 0>
std::expected<TriggerPattern, TriggerPatternError> read_kind(std::size_t index,
                                                             const nlohmann::json* fields) {
  // Ends the compile-time recursion. It runs only for an index at or beyond the number of kinds.
  if constexpr (I == std::variant_size_v<Kinds>) {
    return std::unexpected(TriggerPatternError::of(TriggerPatternErrorKind::UnknownVariant,
                                                   std::string("unknown trigger pattern kind")));
  } else {
    using T = std::variant_alternative_t<I, Kinds>;
    // Turns a run-time index into a type by trying the alternatives in order. For index 4 the
    // calls for 0 to 3 pass it on, and at 4 T is the kind whose tag is "system_keyword".
    if (index != I) return read_kind<I + 1>(index, fields);
    // Kinds without members do not look at fields, so a null pointer is fine for them. The
    // branches below dereference it, and the caller must have checked that it points to an object.
    if constexpr (std::is_empty_v<T>) {
      return TriggerPattern{T{}};
    } else if constexpr (!text_key<T>().empty()) {
      auto value = string_field(*fields, text_key<T>());
      if (!value) return std::unexpected(value.error());
      T kind;
      text_of(kind) = std::move(*value);
      return TriggerPattern{std::move(kind)};
    } else {
      // Everything with members but no text key lands here, which fits one kind only. Another kind
      // of that sort needs a branch of its own before this one.
      return read_orchestration_trace(*fields);
    }
  }
}

}  // namespace

std::expected<TriggerPattern, TriggerPatternError> read_trigger_pattern(
    const nlohmann::json& value) {
  // A pattern has two forms: a bare string such as "all" for a kind without fields, and an object
  // with one key such as {"agent_spawned": {"name_pattern": "coder"}} for a kind with fields. This
  // function settles the tag and the form; read_kind then reads the fields.
  std::string tag;
  const nlohmann::json* fields = nullptr;
  if (value.is_string()) {
    tag = value.get<std::string>();
  } else if (value.is_object()) {
    // The single key is the tag, so an empty object is refused as well as one with two keys.
    if (value.size() != 1) {
      return std::unexpected(TriggerPatternError::of(
          TriggerPatternErrorKind::InvalidValue,
          std::string("invalid value: map, expected map with a single key")));
    }
    tag = value.begin().key();
    // Points into the caller's value and is used only during this call. It stays null for the
    // string form, which is how the checks below tell the two forms apart.
    fields = &value.begin().value();
  } else {
    return std::unexpected(
        TriggerPatternError::of(TriggerPatternErrorKind::InvalidType,
                                "invalid type: " + found(value) + ", expected string or map"));
  }
  auto index = read_trigger_pattern_variant(tag);
  if (!index) return std::unexpected(index.error());
  if (!kHasFields[*index]) {
    // A kind without fields may also come as an object with a null value: {"all": null} is read
    // like "all", while {"all": {}} is refused.
    if (fields && !fields->is_null()) {
      return std::unexpected(
          TriggerPatternError::of(TriggerPatternErrorKind::InvalidType,
                                  "invalid type: " + found(*fields) + ", expected unit variant"));
    }
    return read_kind(*index, nullptr);
  }
  // A bare "agent_spawned" ends here. The check must come before read_kind, which would otherwise
  // dereference the null pointer.
  if (!fields) {
    return std::unexpected(TriggerPatternError::of(
        TriggerPatternErrorKind::InvalidType,
        std::string("invalid type: unit variant, expected struct variant")));
  }
  if (!fields->is_object()) {
    return std::unexpected(
        TriggerPatternError::of(TriggerPatternErrorKind::InvalidType,
                                "invalid type: " + found(*fields) + ", expected struct variant"));
  }
  return read_kind(*index, fields);
}

// The reverse of read_trigger_pattern: the text kinds and the orchestration trace become an object
// with one key, the others a bare string.
nlohmann::json write_trigger_pattern(const TriggerPattern& pattern) {
  using P = TriggerPattern;
  const std::string tag(trigger_pattern_tag(pattern));
  return std::visit(
      [&](const auto& p) -> nlohmann::json {
        using T = std::decay_t<decltype(p)>;
        if constexpr (!text_key<T>().empty()) {
          // The JSON library makes an object from a list of pairs that start with a string, so the
          // nested braces give {"system_keyword": {"keyword": "quota"}}.
          return {{tag, {{std::string(text_key<T>()), text_of(p)}}}};
        } else if constexpr (std::is_same_v<T, P::OrchestrationTrace>) {
          nlohmann::json fields = nlohmann::json::object();
          fields["event_types"] = p.event_types;
          // Unset filters are written as null and not left out, so the written object always has
          // the same three members.
          fields["orchestrator_id"] =
              p.orchestrator_id ? nlohmann::json(base::to_string(*p.orchestrator_id)) : nullptr;
          fields["trace_id_substring"] =
              p.trace_id_substring ? nlohmann::json(*p.trace_id_substring) : nullptr;
          return {{tag, fields}};
        } else {
          return tag;
        }
      },
      pattern.value);
}

// A proactive condition is part of an agent's schedule: what cannot be read is reported with the
// schedule loops' messages.
const base::Logger& schedule_logger() {
  static const base::Logger instance("velmiros_kernel::background");
  return instance;
}

// Reads the short text form of a pattern: "all", "event:<kind>" or "memory:<key pattern>".
// Anything else is logged with the trimmed condition and gives nothing, so the caller has to
// handle a condition without a pattern.
std::optional<TriggerPattern> parse_proactive_condition(std::string_view condition) {
  using P = TriggerPattern;
  const std::string_view text = text::trim_white_space(condition);
  // Only the whole word "all" ignores case. The prefixes below are compared as written, so "ALL"
  // is accepted and "Event:system" is not.
  if (text::unicode_lower(text) == "all") return P{P::All{}};
  if (text.starts_with("event:")) {
    // 6 is the length of "event:". The kind is trimmed and lowercased, so "event: System" gives
    // the System pattern.
    const std::string kind = text::unicode_lower(text::trim_white_space(text.substr(6)));
    if (kind == "system") return P{P::System{}};
    if (kind == "lifecycle") return P{P::Lifecycle{}};
    // This form has no place for a name, so the pattern takes "*", which matches accepts for any
    // agent.
    if (kind == "agent_spawned") return P{P::AgentSpawned{"*"}};
    if (kind == "memory_update") return P{P::MemoryUpdate{}};
    if (kind == "agent_terminated") return P{P::AgentTerminated{}};
    // Only the five kinds above have a short form. Others, such as "event:content_match", are
    // valid tags in JSON but are refused here.
    schedule_logger().warn("Unknown event condition: " + kind, {{"condition", std::string(text)}});
    return std::nullopt;
  }
  if (text.starts_with("memory:")) {
    // The key keeps its case because matches compares keys with case. "memory:" with nothing after
    // it gives an empty pattern, which any key contains, so it accepts the same updates as
    // "memory:*".
    return P{P::MemoryKeyPattern{std::string(text::trim_white_space(text.substr(7)))}};
  }
  schedule_logger().warn("Unrecognized proactive condition format",
                         {{"condition", std::string(text)}});
  return std::nullopt;
}

// The text that SystemKeyword patterns search. Type names, field names and values are all part of
// it, so renaming a field here or leaving one out can stop existing keyword triggers from firing.
// As in describe_system, the last branch takes the alternative that has no test of its own.
std::string system_event_debug_text(const types::SystemEvent& event) {
  using S = types::SystemEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, S::KernelStarted>) {
          return "KernelStarted";
        } else if constexpr (std::is_same_v<T, S::KernelStopping>) {
          return "KernelStopping";
        } else if constexpr (std::is_same_v<T, S::QuotaWarning>) {
          return Debug("QuotaWarning")
              .agent("agent_id", e.agent_id)
              .text("resource", e.resource)
              .real("usage_percent", e.usage_percent)
              .str();
        } else if constexpr (std::is_same_v<T, S::HealthCheck>) {
          return Debug("HealthCheck").text("status", e.status).str();
        } else if constexpr (std::is_same_v<T, S::QuotaEnforced>) {
          return Debug("QuotaEnforced")
              .agent("agent_id", e.agent_id)
              .real("spent", e.spent)
              .real("limit", e.limit)
              .str();
        } else if constexpr (std::is_same_v<T, S::ModelRouted>) {
          return Debug("ModelRouted")
              .agent("agent_id", e.agent_id)
              .text("complexity", e.complexity)
              .text("model", e.model)
              .str();
        } else if constexpr (std::is_same_v<T, S::UserAction>) {
          return Debug("UserAction")
              .text("user_id", e.user_id)
              .text("action", e.action)
              .text("result", e.result)
              .str();
        } else if constexpr (std::is_same_v<T, S::HealthCheckFailed>) {
          return Debug("HealthCheckFailed")
              .agent("agent_id", e.agent_id)
              .number("unresponsive_secs", e.unresponsive_secs)
              .str();
        } else if constexpr (std::is_same_v<T, S::CronJobCompleted>) {
          return Debug("CronJobCompleted")
              .text("job_id", e.job_id)
              .text("job_name", e.job_name)
              .agent("agent_id", e.agent_id)
              .text("output_preview", e.output_preview)
              .optional_text("action_kind", e.action_kind)
              .str();
        } else if constexpr (std::is_same_v<T, S::CronJobFailed>) {
          return Debug("CronJobFailed")
              .text("job_id", e.job_id)
              .text("job_name", e.job_name)
              .agent("agent_id", e.agent_id)
              .text("error", e.error)
              .optional_text("action_kind", e.action_kind)
              .str();
        } else if constexpr (std::is_same_v<T, S::AgentActivity>) {
          return Debug("AgentActivity")
              .text("phase", e.phase)
              .optional_text("detail", e.detail)
              .str();
        } else if constexpr (std::is_same_v<T, S::TrajectoryRecorded>) {
          return Debug("TrajectoryRecorded")
              .agent("agent_id", e.agent_id)
              .text("trajectory_node_id", e.trajectory_node_id)
              .optional_text("episode_node_id", e.episode_node_id)
              .optional_text("summary", e.summary)
              .str();
        } else if constexpr (std::is_same_v<T, S::FailureLearned>) {
          return Debug("FailureLearned")
              .agent("agent_id", e.agent_id)
              .text("failure_node_id", e.failure_node_id)
              .optional_text("tool_name", e.tool_name)
              .optional_text("source", e.source)
              .optional_text("message_preview", e.message_preview)
              .str();
        } else if constexpr (std::is_same_v<T, S::ApprovalPending>) {
          // The request id is written as a plain UUID and the agent id as AgentId(...), so a
          // search for "AgentId(" finds agents only.
          return Debug("ApprovalPending")
              .uuid("request_id", e.request_id)
              .agent("agent_id", e.agent_id)
              .text("tool_name", e.tool_name)
              .text("action_summary", e.action_summary)
              .str();
        } else if constexpr (std::is_same_v<T, S::GraphMemoryWrite>) {
          // The provenance is already a finished text, with its own quotes and braces, so it is
          // added with raw.
          return Debug("GraphMemoryWrite")
              .agent("agent_id", e.agent_id)
              .text("kind", e.kind)
              .raw("provenance", provenance_debug(e.provenance))
              .str();
        } else if constexpr (std::is_same_v<T, S::ImprovementProposalAdopted>) {
          return Debug("ImprovementProposalAdopted")
              .agent("agent_id", e.agent_id)
              .uuid("proposal_id", e.proposal_id)
              .text("graph_node_id", e.graph_node_id)
              .text("kind", e.kind)
              .str();
        } else if constexpr (std::is_same_v<T, S::WorkflowRunFinished>) {
          return Debug("WorkflowRunFinished")
              .text("workflow_id", e.workflow_id)
              .text("workflow_name", e.workflow_name)
              .text("run_id", e.run_id)
              .flag("ok", e.ok)
              .text("summary", e.summary)
              .str();
        } else {
          return Debug("AgentAssistantReply")
              .agent("agent_id", e.agent_id)
              .text("agent_name", e.agent_name)
              .text("message_preview", e.message_preview)
              .str();
        }
      },
      event.value);
}

// Turns any event into one sentence. evaluate_triggers uses it for ContentMatch, for {{event}} in
// the prompt and for the preview in the wake-up context, so its wording is part of how triggers
// behave.
std::string describe_event(const types::EventPayload& payload) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, types::MessagePayload>) {
          // Indexed by the number of the enum value, with no range check. The names must keep the
          // order of the role enum, and a new role needs an entry.
          static constexpr std::array<std::string_view, 4> kRoles{"User", "Agent", "System",
                                                                  "Tool"};
          return "Message from " + std::string(kRoles[static_cast<std::size_t>(e.role)]) + ": " +
                 e.content;
        } else if constexpr (std::is_same_v<T, types::ToolResultPayload>) {
          // Only the first 200 bytes of a tool's output are kept, while a message above is
          // included whole.
          return "Tool '" + e.tool_id + "' " + (e.success ? "succeeded" : "failed") + " (" +
                 std::to_string(e.execution_time_ms) + "ms): " + cut(e.content, 200);
        } else if constexpr (std::is_same_v<T, types::MemoryUpdate>) {
          // Follows the numbering of the operation enum in the same way as the roles above.
          static constexpr std::array<std::string_view, 3> kOps{"Created", "Updated", "Deleted"};
          return "Memory " + std::string(kOps[static_cast<std::size_t>(e.operation)]) +
                 " on key '" + e.key + "' for agent " + base::to_string(e.agent_id);
        } else if constexpr (std::is_same_v<T, types::LifecycleEvent>) {
          using L = types::LifecycleEvent;
          return std::visit(
              [](const auto& l) -> std::string {
                using U = std::decay_t<decltype(l)>;
                // Read before the branches, so each lifecycle alternative must have an agent_id.
                const std::string id = base::to_string(l.agent_id);
                if constexpr (std::is_same_v<U, L::Spawned>) {
                  return "Agent '" + l.name + "' (id: " + id + ") was spawned";
                } else if constexpr (std::is_same_v<U, L::Started>) {
                  return "Agent " + id + " started";
                } else if constexpr (std::is_same_v<U, L::Suspended>) {
                  return "Agent " + id + " suspended";
                } else if constexpr (std::is_same_v<U, L::Resumed>) {
                  return "Agent " + id + " resumed";
                } else if constexpr (std::is_same_v<U, L::Terminated>) {
                  return "Agent " + id + " terminated: " + l.reason;
                } else {
                  return "Agent " + id + " crashed: " + l.error;
                }
              },
              e.value);
        } else if constexpr (std::is_same_v<T, types::NetworkEvent>) {
          return "Network event: " + network_debug(e);
        } else if constexpr (std::is_same_v<T, types::SystemEvent>) {
          return describe_system(e);
        } else if constexpr (std::is_same_v<T, types::OrchestrationTraceEntry>) {
          return "Orchestration trace " + e.trace_id + " — " + trace_kind_debug(e);
        } else if constexpr (std::is_same_v<T, types::MissionEvent>) {
          return "Mission event: " + mission_debug(e);
        } else {
          // The payload of a custom event is not interpreted: only its size is shown, so a
          // ContentMatch pattern cannot see its content.
          return "Custom event (" + std::to_string(e.bytes.size()) + " bytes)";
        }
      },
      payload);
}

// Stores the trigger under a new random id and adds that id to the agent's list. triggers_ holds
// the triggers and by_agent_ the ids of each agent; every method that adds, removes or moves a
// trigger has to keep the two in step.
base::Uuid TriggerEngine::register_trigger(const base::Uuid& agent, TriggerPattern pattern,
                                           std::string prompt_template, std::uint64_t max_fires) {
  Trigger trigger;
  trigger.id = base::new_uuid_v4();
  trigger.agent_id = agent;
  trigger.pattern = std::move(pattern);
  trigger.prompt_template = std::move(prompt_template);
  trigger.created_at = std::chrono::system_clock::now();
  // 0 means no limit, as evaluate_triggers tests for it.
  trigger.max_fires = max_fires;
  // Copied first, because the trigger is moved into the store on the next line and the id is still
  // needed afterwards.
  const base::Uuid id = trigger.id;
  // The store is filled before the agent's list, so an id found in the list already has its
  // trigger.
  triggers_.insert_or_assign(id, std::move(trigger));
  by_agent_.update_or_insert(
      agent, [] { return std::vector<base::Uuid>{}; },
      [&](std::vector<base::Uuid>& ids) { ids.push_back(id); });
  logger().info("Trigger registered",
                {{"trigger_id", base::to_string(id)}, {"agent_id", base::to_string(agent)}});
  return id;
}

// Tests the event against each stored trigger and returns one wake-up for each that fires. Nothing
// is run here: the caller gets the agent, the finished message and the context.
std::vector<TriggerWake> TriggerEngine::evaluate_triggers(
    const types::EventPayload& payload, std::optional<std::uint64_t> default_budget_ms,
    std::optional<base::Uuid> wake_trigger) {
  std::vector<TriggerWake> wakes;
  // The event's text is made for the first trigger that looks at it: most events (every graph
  // write of every turn among them) meet no trigger at all.
  std::optional<std::string> described;
  for (const auto& id : triggers_.keys()) {
    // The checks and the new fire_count are made inside one update of the trigger, so the count
    // that was tested is the one that is raised.
    triggers_.update(id, [&](Trigger& trigger) {
      if (!trigger.enabled) return;
      // The limit is tested before a firing, not after it. With max_fires 2, the first two
      // matching events fire; the trigger still counts as enabled until the next event of any type
      // reaches it, which switches it off.
      if (trigger.max_fires != 0 && trigger.fire_count >= trigger.max_fires) {
        trigger.enabled = false;
        return;
      }
      // A turn started by a trigger produces events of its own. If the same trigger fired on them,
      // each wake-up could cause the next one without end. Other triggers may still fire on these
      // events.
      if (wake_trigger && *wake_trigger == trigger.id) {
        logger().debug("Trigger skipped on an event of its own wake-up turn",
                       {{"trigger_id", base::to_string(trigger.id)},
                        {"agent_id", base::to_string(trigger.agent_id)}});
        return;
      }
      // The text is kept outside the loop, so later triggers reuse it and the reference below
      // stays valid.
      if (!described) described = describe_event(payload);
      const std::string& description = *described;
      if (!matches(trigger.pattern, payload, description)) return;
      const base::TextReplacement event{"{{event}}", description};
      // The text comes from the trigger's own template. A template without {{event}} gives the
      // same message for each event.
      std::string message = base::replace_each(trigger.prompt_template, {&event, 1});
      wakes.push_back(TriggerWake{wake_context(trigger, payload, description, default_budget_ms),
                                  std::move(message), trigger.agent_id});
      // Only a real match counts against max_fires; the skips above return before this line.
      trigger.fire_count += 1;
      logger().debug("Trigger fired", {{"trigger_id", base::to_string(trigger.id)},
                                       {"agent_id", base::to_string(trigger.agent_id)},
                                       {"fire_count", trigger.fire_count}});
    });
  }
  return wakes;
}

bool TriggerEngine::remove_trigger(const base::Uuid& id) {
  // The removed trigger is needed to learn its agent, whose list has to lose the id too.
  auto removed = triggers_.remove(id);
  if (!removed) return false;
  // The agent's list may stay behind empty, which reassign_agent_triggers allows for.
  by_agent_.update(removed->agent_id, [&](std::vector<base::Uuid>& ids) { std::erase(ids, id); });
  return true;
}

void TriggerEngine::remove_agent_triggers(const base::Uuid& agent) {
  // Taking the list out of by_agent_ gives the ids and clears the agent's entry in one step. An
  // agent without triggers has nothing to remove.
  if (auto ids = by_agent_.remove(agent)) {
    for (const auto& id : *ids) triggers_.remove(id);
  }
}

// Takes an agent's triggers out of both maps and hands them over, so they no longer fire.
// restore_triggers can put them back under another agent; until then the returned vector is what
// holds them.
std::vector<Trigger> TriggerEngine::take_agent_triggers(const base::Uuid& agent) {
  std::vector<Trigger> taken;
  if (auto ids = by_agent_.remove(agent)) {
    for (const auto& id : *ids) {
      // An id whose trigger is already gone is passed over, so the result can be shorter than the
      // list.
      if (auto t = triggers_.remove(id)) taken.push_back(std::move(*t));
    }
  }
  if (!taken.empty()) {
    logger().info("Took triggers for agent (pending reassignment)",
                  {{"agent", base::to_string(agent)}, {"count", taken.size()}});
  }
  return taken;
}

std::size_t TriggerEngine::restore_triggers(const base::Uuid& agent,
                                            const std::vector<Trigger>& taken) {
  for (const auto& old : taken) {
    // The copy keeps the template, pattern, limit, fire count and enabled state, so a trigger that
    // fired 2 of 3 times has one firing left. Only the id and the agent change, and an id noted
    // before the take no longer finds the trigger.
    Trigger t = old;
    t.id = base::new_uuid_v4();
    t.agent_id = agent;
    const base::Uuid id = t.id;
    triggers_.insert_or_assign(id, std::move(t));
    by_agent_.update_or_insert(
        agent, [] { return std::vector<base::Uuid>{}; },
        [&](std::vector<base::Uuid>& ids) { ids.push_back(id); });
  }
  if (!taken.empty()) {
    logger().info("Restored triggers under new agent",
                  {{"agent", base::to_string(agent)}, {"count", taken.size()}});
  }
  return taken.size();
}

// Moves triggers between agents in place. Unlike a take followed by a restore, the triggers keep
// their ids.
std::size_t TriggerEngine::reassign_agent_triggers(const base::Uuid& old_agent,
                                                   const base::Uuid& new_agent) {
  // The old list is taken out before the new one is extended. If both agents are the same, the
  // list is therefore put back once and not doubled.
  auto ids = by_agent_.remove(old_agent);
  if (!ids || ids->empty()) return 0;
  for (const auto& id : *ids) {
    triggers_.update(id, [&](Trigger& t) { t.agent_id = new_agent; });
  }
  by_agent_.update_or_insert(
      new_agent, [] { return std::vector<base::Uuid>{}; },
      [&](std::vector<base::Uuid>& list) { list.insert(list.end(), ids->begin(), ids->end()); });
  logger().info("Reassigned triggers to new agent", {{"old_agent", base::to_string(old_agent)},
                                                     {"new_agent", base::to_string(new_agent)},
                                                     {"count", ids->size()}});
  return ids->size();
}

std::optional<Trigger> TriggerEngine::get_trigger(const base::Uuid& id) const {
  return triggers_.get(id);
}

std::vector<Trigger> TriggerEngine::list_triggers(const std::optional<base::Uuid>& agent) const {
  std::vector<Trigger> out;
  if (agent) {
    // An agent without a list gives an empty result. The order is that of the list, in which new
    // ids are added at the end.
    for (const auto& id : by_agent_.get(*agent).value_or(std::vector<base::Uuid>{})) {
      if (auto t = triggers_.get(id)) out.push_back(std::move(*t));
    }
    return out;
  }
  for (auto& [id, t] : triggers_.snapshot()) out.push_back(std::move(t));
  return out;
}

bool TriggerEngine::set_trigger_enabled(const base::Uuid& id, bool enabled) {
  // fire_count is left alone. A trigger that has used up max_fires can be enabled here, but the
  // next event switches it off again before it fires.
  return triggers_.update(id, [&](Trigger& t) { t.enabled = enabled; });
}

}  // namespace velmiros::kernel
