// Orchestration trace records: their forms, the cost summary, the store and the recording.
#include "velmiros/kernel/orchestration_trace.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/printed_form.hpp"
#include "velmiros/kernel/event_bus.hpp"
#include "velmiros/runtime/str_utils.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/orchestration.hpp"

namespace velmiros::kernel {
namespace {

using Json = nlohmann::ordered_json;

// Renders orchestration trace events as JSON and as text, stores them up to a fixed capacity,
// publishes them on the event bus and sums the cost of a trace. Both forms take their fields from
// one list per event kind, so names and order agree between them. Recording turns an event into a
// bus payload, stores the event and then publishes the payload. The cost summary accepts stored
// events as well as payload entries, and reads the latter back by the tag and field names written
// here.
constexpr std::array<std::string_view, 12> kTags = {
    "orchestration_start",    "agent_delegated",        "agent_completed",   "agent_failed",
    "orchestration_complete", "plan_started",           "plan_step_started", "plan_step_completed",
    "plan_step_failed",       "plan_reasoning_reentry", "plan_local_patch",  "plan_fallback"};
// Both tables are indexed by the position of the alternative in the event variant, so their order
// must follow that variant. A new kind needs an entry at the same place in each.
constexpr std::array<std::string_view, 12> kNames = {
    "OrchestrationStart",    "AgentDelegated",       "AgentCompleted",  "AgentFailed",
    "OrchestrationComplete", "PlanStarted",          "PlanStepStarted", "PlanStepCompleted",
    "PlanStepFailed",        "PlanReasoningReentry", "PlanLocalPatch",  "PlanFallback"};

// JSON has no form for NaN or infinity, so these become null.
Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json();
}

Json ids_json(const std::vector<base::Uuid>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(base::to_string(id));
  return out;
}

// One field list, written once and read by both the JSON and the text form.
struct FieldValue {
  std::string_view name;
  std::variant<std::string, base::Uuid, std::uint64_t, double, std::vector<std::string>,
               std::vector<base::Uuid>>
      value;
};

std::vector<FieldValue> fields_of(const TraceEventType& kind) {
  using T = TraceEventType;
  return std::visit(
      [](const auto& k) -> std::vector<FieldValue> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, T::OrchestrationStart>) {
          return {{"pattern", k.pattern}, {"initial_input", k.initial_input}};
        } else if constexpr (std::is_same_v<K, T::AgentDelegated>) {
          return {{"target_agent", k.target_agent}, {"task", k.task}};
        } else if constexpr (std::is_same_v<K, T::AgentCompleted>) {
          return {{"result_size", k.result_size},
                  {"tokens_in", k.tokens_in},
                  {"tokens_out", k.tokens_out},
                  {"duration_ms", k.duration_ms},
                  {"cost_usd", k.cost_usd}};
        } else if constexpr (std::is_same_v<K, T::AgentFailed>) {
          return {{"error", k.error}};
        } else if constexpr (std::is_same_v<K, T::OrchestrationComplete>) {
          return {{"total_tokens", k.total_tokens},
                  {"total_cost_usd", k.total_cost_usd},
                  {"total_duration_ms", k.total_duration_ms},
                  {"agents_used", k.agents_used}};
        } else if constexpr (std::is_same_v<K, T::PlanStarted>) {
          return {{"step_count", k.step_count},
                  {"confidence", static_cast<double>(k.confidence)},
                  {"reasoning_step_ids", k.reasoning_step_ids},
                  {"planner_follow_ups", k.planner_follow_ups}};
        } else if constexpr (std::is_same_v<K, T::PlanStepStarted> ||
                             std::is_same_v<K, T::PlanStepCompleted>) {
          return {{"step_id", k.step_id}, {"tool", k.tool}};
        } else if constexpr (std::is_same_v<K, T::PlanStepFailed>) {
          return {{"step_id", k.step_id}, {"tool", k.tool}, {"error", k.error}};
        } else if constexpr (std::is_same_v<K, T::PlanReasoningReentry>) {
          return {{"step_id", k.step_id}};
        } else if constexpr (std::is_same_v<K, T::PlanLocalPatch>) {
          return {{"step_id", k.step_id}, {"replan_attempt", std::uint64_t{k.replan_attempt}}};
        } else {
          // Takes whichever kind is not named above. A new kind without a reason member fails to
          // compile here, which shows that it needs its own branch.
          return {{"reason", k.reason}};
        }
      },
      kind.value);
}

std::string value_text(const FieldValue& field) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return document::printed_text(v);
        } else if constexpr (std::is_same_v<V, base::Uuid>) {
          return fmt::format("AgentId({})", base::to_string(v));
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<V, double>) {
          return document::printed_float(v);
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          std::vector<std::string> items;
          for (const auto& item : v) items.push_back(document::printed_text(item));
          return fmt::format("[{}]", fmt::join(items, ", "));
        } else {
          std::vector<std::string> items;
          for (const auto& item : v)
            items.push_back(fmt::format("AgentId({})", base::to_string(item)));
          return fmt::format("[{}]", fmt::join(items, ", "));
        }
      },
      field.value);
}

}  // namespace

Json trace_event_type_json(const TraceEventType& kind) {
  Json out = Json::object();
  out["type"] = kTags[kind.value.index()];
  for (const FieldValue& field : fields_of(kind)) {
    // Adds the key and keeps a reference to its value, which is filled before the next key is
    // added; a later insertion may move the stored values.
    Json& slot = out[std::string(field.name)];
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, base::Uuid>) {
            slot = base::to_string(v);
          } else if constexpr (std::is_same_v<V, double>) {
            slot = finite_or_null(v);
          } else if constexpr (std::is_same_v<V, std::vector<base::Uuid>>) {
            slot = ids_json(v);
          } else {
            slot = v;
          }
        },
        field.value);
  }
  if (const auto* plan = std::get_if<TraceEventType::PlanStarted>(&kind.value);
      plan && plan->planner_follow_ups.empty()) {
    // An empty follow-up list is left out of the JSON, while the text form still prints it as [].
    out.erase("planner_follow_ups");
  }
  return out;
}

Json orchestration_trace_json(const OrchestrationTraceEvent& record) {
  Json metadata = Json::object();
  for (const auto& [key, value] : record.metadata) metadata[key] = value;
  Json out = Json::object();
  out["trace_id"] = record.trace_id;
  out["orchestrator_id"] = base::to_string(record.orchestrator_id);
  out["agent_id"] = base::to_string(record.agent_id);
  // Without a parent the key is still written, with null as its value.
  out["parent_agent_id"] =
      record.parent_agent_id ? Json(base::to_string(*record.parent_agent_id)) : Json();
  out["event_type"] = trace_event_type_json(record.event_type);
  out["timestamp"] = types::orchestration_timestamp_text(record.timestamp);
  out["metadata"] = std::move(metadata);
  return out;
}

std::string trace_event_type_text(const TraceEventType& kind) {
  std::vector<std::string> parts;
  for (const FieldValue& field : fields_of(kind)) {
    parts.push_back(fmt::format("{}: {}", field.name, value_text(field)));
  }
  // The doubled braces print as single ones. A result_size of 10 appears between them as
  // "result_size: 10", with the fields separated by commas.
  return fmt::format("{} {{ {} }}", kNames[kind.value.index()], fmt::join(parts, ", "));
}

types::OrchestrationTraceEntry trace_payload(const OrchestrationTraceEvent& record) {
  types::OrchestrationTraceEntry entry;
  entry.trace_id = record.trace_id;
  entry.orchestrator_id = record.orchestrator_id;
  entry.agent_id = record.agent_id;
  entry.parent_agent_id = record.parent_agent_id;
  // Holds the same JSON form that clients see, and the second trace_cost_summary relies on its
  // "type" tag and figures.
  entry.event_type = trace_event_type_json(record.event_type);
  entry.timestamp = record.timestamp;
  entry.metadata = nlohmann::json::object();
  for (const auto& [key, value] : record.metadata) entry.metadata[key] = value;
  return entry;
}

namespace {

// Sums the agent_completed figures of one trace; `completed` gives a record's figures, or none
// for a record of another kind. None when no record belongs to the trace.
template <class Record, class Completed>
std::optional<TraceCostSummary> summarise_trace(std::span<const Record> records,
                                                std::string_view trace_id, Completed completed) {
  TraceCostSummary summary;
  summary.trace_id = std::string(trace_id);
  std::map<std::string, AgentTraceCost> by_agent;
  bool found = false;
  for (const auto& record : records) {
    if (record.trace_id != trace_id) continue;
    // Set before the kind is checked, so a trace without completed agents gives a summary of
    // zeros, and an unknown trace id gives none.
    found = true;
    const std::optional<TraceEventType::AgentCompleted> done = completed(record);
    if (!done) continue;
    // Creates a zeroed entry at the agent's first completion and adds to it at later ones. The map
    // is keyed by the id's text, so the summary lists agents in the order of that text.
    AgentTraceCost& cost = by_agent[base::to_string(record.agent_id)];
    cost.agent_id = record.agent_id;
    cost.tokens_in += done->tokens_in;
    cost.tokens_out += done->tokens_out;
    cost.cost_usd += done->cost_usd;
    cost.duration_ms += done->duration_ms;
  }
  if (!found) return std::nullopt;
  for (auto& [_, cost] : by_agent) {
    // If one agent used 100 in and 20 out, then 50 in and 10 out, its share is 180; with a second
    // agent at 200 and 40 the total is 420.
    summary.total_tokens += cost.tokens_in + cost.tokens_out;
    summary.total_cost_usd += cost.cost_usd;
    // Durations are added up, so agents that ran side by side can total more than the time that
    // passed.
    summary.total_duration_ms += cost.duration_ms;
    summary.by_agent.push_back(cost);
  }
  return summary;
}

template <class T>
T json_number_or_zero(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  // A missing field or one that is not a number counts as zero, so an incomplete entry still adds
  // the figures it has.
  if (it == object.end() || !it->is_number()) return T{};
  return it->get<T>();
}

}  // namespace

std::optional<TraceCostSummary> trace_cost_summary(std::span<const OrchestrationTraceEvent> records,
                                                   std::string_view trace_id) {
  return summarise_trace(records, trace_id, [](const OrchestrationTraceEvent& record) {
    const auto* done = std::get_if<TraceEventType::AgentCompleted>(&record.event_type.value);
    return done ? std::optional(*done) : std::nullopt;
  });
}

std::optional<TraceCostSummary> trace_cost_summary(
    std::span<const types::OrchestrationTraceEntry> records, std::string_view trace_id) {
  return summarise_trace(
      records, trace_id,
      [](const types::OrchestrationTraceEntry& record)
          -> std::optional<TraceEventType::AgentCompleted> {
        const auto& kind = record.event_type;
        // The object check has to come first, because value() throws on JSON that is not an
        // object.
        if (!kind.is_object() || kind.value("type", "") != "agent_completed") return std::nullopt;
        TraceEventType::AgentCompleted done;
        done.result_size = json_number_or_zero<std::uint64_t>(kind, "result_size");
        done.tokens_in = json_number_or_zero<std::uint64_t>(kind, "tokens_in");
        done.tokens_out = json_number_or_zero<std::uint64_t>(kind, "tokens_out");
        done.duration_ms = json_number_or_zero<std::uint64_t>(kind, "duration_ms");
        done.cost_usd = json_number_or_zero<double>(kind, "cost_usd");
        return done;
      });
}

void OrchestrationTraceStore::push(OrchestrationTraceEvent record) {
  std::lock_guard lock(mutex_);
  // At capacity the oldest record makes room for the new one. The empty check keeps pop_front off
  // an empty queue should the capacity be zero.
  if (records_.size() >= kOrchestrationTraceCapacity && !records_.empty()) records_.pop_front();
  records_.push_back(std::move(record));
}

std::vector<OrchestrationTraceEvent> OrchestrationTraceStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return std::vector<OrchestrationTraceEvent>(records_.begin(), records_.end());
}

void record_orchestration_trace(OrchestrationTraceStore& store, EventBus& bus,
                                OrchestrationTraceEvent record) {
  // Built first, since the record is moved into the store on the next line and could not be read
  // afterwards.
  Event event = new_event(record.agent_id, EventTarget::broadcast(), trace_payload(record));
  // Stored before publishing, so a subscriber that reacts to the event finds the record, unless
  // newer ones have already pushed it out.
  store.push(std::move(record));
  bus.publish_detached(std::move(event));
}

std::string trace_initial_input(std::string_view text, std::size_t max_bytes) {
  // Cuts back to a character boundary, so the result may be a few bytes shorter than max_bytes but
  // never ends inside a UTF-8 character.
  return std::string(text.substr(0, text::floor_char_boundary(text, max_bytes)));
}

}  // namespace velmiros::kernel
