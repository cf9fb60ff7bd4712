// The kinds of orchestration trace entries (an orchestration starting, a delegation, an agent
// finishing or failing, a plan and its steps), their JSON and text forms, and the JSON form in
// which tools write a whole entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/types/events/event_payload.hpp"

namespace velmiros::runtime {

struct TraceEventType {
  struct OrchestrationStart {
    std::string pattern;  // the JSON text of the orchestration pattern
    std::string initial_input;
  };
  struct AgentDelegated {
    base::Uuid target_agent;
    std::string task;
  };
  struct AgentCompleted {
    std::uint64_t result_size = 0;
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;
    std::uint64_t duration_ms = 0;
    double cost_usd = 0.0;
  };
  struct AgentFailed {
    std::string error;
  };
  struct OrchestrationComplete {
    std::uint64_t total_tokens = 0;
    double total_cost_usd = 0.0;
    std::uint64_t total_duration_ms = 0;
    std::vector<base::Uuid> agents_used;
  };
  struct PlanStarted {
    std::uint64_t step_count = 0;
    float confidence = 0.0f;
    std::vector<std::string> reasoning_step_ids;
    std::vector<std::string> planner_follow_ups;  // left out of the JSON when empty
  };
  struct PlanStepStarted {
    std::string step_id;
    std::string tool;
  };
  struct PlanStepCompleted {
    std::string step_id;
    std::string tool;
  };
  struct PlanStepFailed {
    std::string step_id;
    std::string tool;
    std::string error;
  };
  struct PlanReasoningReentry {
    std::string step_id;
  };
  struct PlanLocalPatch {
    std::string step_id;
    std::uint32_t replan_attempt = 0;
  };
  struct PlanFallback {
    std::string reason;
  };
  std::variant<OrchestrationStart, AgentDelegated, AgentCompleted, AgentFailed,
               OrchestrationComplete, PlanStarted, PlanStepStarted, PlanStepCompleted,
               PlanStepFailed, PlanReasoningReentry, PlanLocalPatch, PlanFallback>
      value;
};

// {"type": tag, fields...} in the fields' order; a number that is not finite is null.
nlohmann::ordered_json trace_event_type_json(const TraceEventType& kind);
// `PlanReasoningReentry { step_id: "s1" }`: the name and every field with its value.
std::string trace_event_type_text(const TraceEventType& kind);

// An entry with its kind written by `trace_event_type_json`.
types::OrchestrationTraceEntry orchestration_trace_entry(
    std::string trace_id, const base::Uuid& orchestrator, const base::Uuid& agent,
    std::optional<base::Uuid> parent, const TraceEventType& kind, base::TimePoint time,
    nlohmann::json metadata);

// The entry as a JSON object whose keys (the kind's included) serialise in ascending order; a
// missing parent is null, numbers that are not finite are null.
nlohmann::json serialize_orchestration_trace_entry(const types::OrchestrationTraceEntry& entry);

}  // namespace velmiros::runtime
