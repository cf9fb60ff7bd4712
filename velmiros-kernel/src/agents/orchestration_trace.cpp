// Orchestration trace records: their forms and the cost summary.
#include "velmiros/kernel/agents/orchestration_trace.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmiros/document/printed_form.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::kernel {

using Json = nlohmann::ordered_json;

// Builds the ordered JSON form, in which keys stay in the order they are assigned here, so moving
// an assignment changes the printed output. Metadata entries follow the iteration order of the
// record's own container.
Json orchestration_trace_json(const OrchestrationTraceEvent& record) {
  Json metadata = Json::object();
  for (const auto& [key, value] : record.metadata) metadata[key] = value;
  Json out = Json::object();
  out["trace_id"] = record.trace_id;
  out["orchestrator_id"] = base::to_string(record.orchestrator_id);
  out["agent_id"] = base::to_string(record.agent_id);
  // A record without a parent still gets this key, holding JSON null, so the set of top-level keys
  // is the same for every record.
  out["parent_agent_id"] =
      record.parent_agent_id ? Json(base::to_string(*record.parent_agent_id)) : Json();
  out["event_type"] = trace_event_type_json(record.event_type);
  out["timestamp"] = types::orchestration_timestamp_text(record.timestamp);
  out["metadata"] = std::move(metadata);
  return out;
}

// Unlike the form above, metadata goes into a plain nlohmann::json object, which sorts its keys.
types::OrchestrationTraceEntry trace_payload(const OrchestrationTraceEvent& record) {
  nlohmann::json metadata = nlohmann::json::object();
  for (const auto& [key, value] : record.metadata) metadata[key] = value;
  return runtime::orchestration_trace_entry(
      record.trace_id, record.orchestrator_id, record.agent_id, record.parent_agent_id,
      record.event_type, record.timestamp, std::move(metadata));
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
    // Set before the kind is checked, so a trace that has records but no completed agent yields a
    // summary with an empty by_agent list, not nullopt.
    found = true;
    const std::optional<TraceEventType::AgentCompleted> done = completed(record);
    if (!done) continue;
    // The first completion for an agent creates a value-initialised entry and later ones add to
    // it. Keying by the id's text also fixes the order of by_agent in the result.
    AgentTraceCost& cost = by_agent[base::to_string(record.agent_id)];
    cost.agent_id = record.agent_id;
    cost.tokens_in += done->tokens_in;
    cost.tokens_out += done->tokens_out;
    cost.cost_usd += done->cost_usd;
    cost.duration_ms += done->duration_ms;
  }
  if (!found) return std::nullopt;
  // Totals come from the per-agent sums: an agent with completions of 100 in, 20 out and 50 in, 10
  // out adds 180 to total_tokens. Durations are added up too, so agents that ran at the same time
  // count in full and the total can exceed elapsed time.
  for (auto& [_, cost] : by_agent) {
    summary.total_tokens += cost.tokens_in + cost.tokens_out;
    summary.total_cost_usd += cost.cost_usd;
    summary.total_duration_ms += cost.duration_ms;
    summary.by_agent.push_back(cost);
  }
  return summary;
}

// A missing key or a non-numeric value, such as null or the string "12", gives zero instead of
// throwing. A fractional number read as an integer is truncated, so 12.7 becomes 12.
template <class T>
T json_number_or_zero(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return T{};
  return it->get<T>();
}

}  // namespace

std::optional<TraceCostSummary> trace_cost_summary(std::span<const OrchestrationTraceEvent> records,
                                                   std::string_view trace_id) {
  return summarise_trace(records, trace_id, [](const OrchestrationTraceEvent& record) {
    // get_if returns null when the variant holds another kind of event, which becomes the nullopt
    // that summarise_trace skips.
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
        // The object test must come first because value() throws on anything else. The Json
        // default lets a missing or non-string type compare unequal instead of raising a type
        // error.
        if (!kind.is_object() || kind.value("type", Json()) != "agent_completed")
          return std::nullopt;
        TraceEventType::AgentCompleted done;
        done.result_size = json_number_or_zero<std::uint64_t>(kind, "result_size");
        done.tokens_in = json_number_or_zero<std::uint64_t>(kind, "tokens_in");
        done.tokens_out = json_number_or_zero<std::uint64_t>(kind, "tokens_out");
        done.duration_ms = json_number_or_zero<std::uint64_t>(kind, "duration_ms");
        done.cost_usd = json_number_or_zero<double>(kind, "cost_usd");
        return done;
      });
}

// Cutting at the raw byte count could split a multi-byte UTF-8 character: in "aé" the é takes
// bytes 1 and 2, so a limit of 2 falls inside it. The cut therefore uses the position from
// floor_char_boundary.
std::string trace_initial_input(std::string_view text, std::size_t max_bytes) {
  return std::string(text.substr(0, text::floor_char_boundary(text, max_bytes)));
}

}  // namespace velmiros::kernel
