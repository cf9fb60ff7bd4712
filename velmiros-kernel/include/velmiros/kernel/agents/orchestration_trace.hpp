// Orchestration trace records — one step of agents working together or of a planner's plan —
// their JSON and text forms, their cost summary and the size of the agent table's list of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/orchestration/orchestration_trace_json.hpp"
#include "velmiros/types/events/event_payload.hpp"

namespace velmiros::kernel {

// The kinds of trace records and their JSON and text forms are the tool runner's, which writes
// them too.
using runtime::trace_event_type_json;
using runtime::trace_event_type_text;
using runtime::TraceEventType;

struct OrchestrationTraceEvent {
  std::string trace_id;
  base::Uuid orchestrator_id;
  base::Uuid agent_id;
  std::optional<base::Uuid> parent_agent_id;
  TraceEventType event_type;
  base::TimePoint timestamp{};
  std::map<std::string, nlohmann::json> metadata;
};

// The record in its fields' declared order, as the event bus and the API carry it.
nlohmann::ordered_json orchestration_trace_json(const OrchestrationTraceEvent& record);
// The record as it travels in an event payload.
types::OrchestrationTraceEntry trace_payload(const OrchestrationTraceEvent& record);

struct AgentTraceCost {
  base::Uuid agent_id;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  double cost_usd = 0.0;
  std::uint64_t duration_ms = 0;
};

struct TraceCostSummary {
  std::string trace_id;
  std::uint64_t total_tokens = 0;
  double total_cost_usd = 0.0;
  std::uint64_t total_duration_ms = 0;
  std::vector<AgentTraceCost> by_agent;  // ascending by the agent id's text
};

// The costs of a trace's agent_completed records; none when the records hold no such trace.
std::optional<TraceCostSummary> trace_cost_summary(std::span<const OrchestrationTraceEvent> records,
                                                   std::string_view trace_id);
// The same over the records as they travel (their kind as JSON), as the agent table keeps them.
std::optional<TraceCostSummary> trace_cost_summary(
    std::span<const types::OrchestrationTraceEntry> records, std::string_view trace_id);

// The agent table keeps this many trace records, dropping the oldest first.
inline constexpr std::size_t kOrchestrationTraceCapacity = 4096;

// The first `max_bytes` bytes of an orchestration's first input, at a character boundary.
std::string trace_initial_input(std::string_view text, std::size_t max_bytes = 500);

}  // namespace velmiros::kernel
