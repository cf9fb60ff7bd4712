// The trace kinds' JSON and text forms, and the JSON form of a whole entry.
#include "velmiros/runtime/orchestration/orchestration_trace_json.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/printed_form.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::runtime {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 12> kTags = {
    "orchestration_start",    "agent_delegated",        "agent_completed",   "agent_failed",
    "orchestration_complete", "plan_started",           "plan_step_started", "plan_step_completed",
    "plan_step_failed",       "plan_reasoning_reentry", "plan_local_patch",  "plan_fallback"};
constexpr std::array<std::string_view, 12> kNames = {
    "OrchestrationStart",    "AgentDelegated",       "AgentCompleted",  "AgentFailed",
    "OrchestrationComplete", "PlanStarted",          "PlanStepStarted", "PlanStepCompleted",
    "PlanStepFailed",        "PlanReasoningReentry", "PlanLocalPatch",  "PlanFallback"};

Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json();
}

Json ids_json(const std::vector<base::Uuid>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(base::to_string(id));
  return out;
}

// The double whose shortest text is the float's own shortest text (0.9f is 0.9, not
// 0.8999999761581421), so that both forms show the confidence as the planner gave it.
double shortest_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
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
                  {"confidence", shortest_double(k.confidence)},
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
    out.erase("planner_follow_ups");
  }
  return out;
}

std::string trace_event_type_text(const TraceEventType& kind) {
  std::vector<std::string> parts;
  for (const FieldValue& field : fields_of(kind)) {
    parts.push_back(fmt::format("{}: {}", field.name, value_text(field)));
  }
  return fmt::format("{} {{ {} }}", kNames[kind.value.index()], fmt::join(parts, ", "));
}

types::OrchestrationTraceEntry orchestration_trace_entry(
    std::string trace_id, const base::Uuid& orchestrator, const base::Uuid& agent,
    std::optional<base::Uuid> parent, const TraceEventType& kind, base::TimePoint time,
    nlohmann::json metadata) {
  types::OrchestrationTraceEntry entry;
  entry.trace_id = std::move(trace_id);
  entry.orchestrator_id = orchestrator;
  entry.agent_id = agent;
  entry.parent_agent_id = parent;
  entry.event_type = trace_event_type_json(kind);
  entry.timestamp = time;
  entry.metadata = metadata.is_object() ? std::move(metadata) : nlohmann::json::object();
  return entry;
}

nlohmann::json serialize_orchestration_trace_entry(const types::OrchestrationTraceEntry& entry) {
  // The plain JSON value keeps its keys sorted, the kind's too once converted.
  return nlohmann::json{
      {"trace_id", entry.trace_id},
      {"orchestrator_id", base::to_string(entry.orchestrator_id)},
      {"agent_id", base::to_string(entry.agent_id)},
      {"parent_agent_id", entry.parent_agent_id
                              ? nlohmann::json(base::to_string(*entry.parent_agent_id))
                              : nlohmann::json()},
      {"event_type", nlohmann::json(entry.event_type)},
      {"timestamp", types::orchestration_timestamp_text(entry.timestamp)},
      {"metadata", entry.metadata.is_object() ? entry.metadata : nlohmann::json::object()}};
}

}  // namespace velmiros::runtime
