// The `runtime_limits` section: bounds of the agent loop, agent-to-agent calls, workflow runs,
// the memory snapshot of a turn, the planner and context-overflow handling, and the clamping that
// brings configured values into safe bounds before anything uses them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct RuntimeLimitsConfig {
  std::uint32_t max_iterations = 80;
  std::uint32_t max_continuations = 5;
  std::uint64_t max_history_messages = 60;
  std::uint32_t max_agent_call_depth = 5;
  std::uint64_t workflow_max_retained_runs = 200;
  std::optional<std::uint64_t> workflow_run_ttl_secs;
  // Lets the relaxed bounds apply, together with VELMIROS_UNBOUNDED=1.
  bool allow_unbounded_agent_loop = false;
  std::optional<std::uint64_t> orchestration_default_budget_ms;
  std::int64_t snapshot_episodic_window_secs = 1800;
  std::uint64_t snapshot_episodic_max = 10;
  std::uint64_t snapshot_semantic_top_n = 20;
  std::uint64_t snapshot_procedural_top_n = 10;
  std::uint64_t snapshot_persona_top_n = 5;
  std::optional<std::int64_t> snapshot_non_episodic_window_secs;
  std::optional<std::uint64_t> planner_max_wall_ms;
  std::optional<std::uint32_t> planner_max_replan_calls;
  std::optional<std::uint32_t> planner_max_repair_attempts;
  // Shares of the context window in basis points (10000 = all).
  std::uint32_t context_overflow_soft_bps = 7000;
  std::uint32_t context_overflow_hard_bps = 9000;

  bool operator==(const RuntimeLimitsConfig&) const = default;
};
VELMIROS_RECORD(RuntimeLimitsConfig, max_iterations, max_continuations, max_history_messages,
                max_agent_call_depth, workflow_max_retained_runs, workflow_run_ttl_secs,
                allow_unbounded_agent_loop, orchestration_default_budget_ms,
                snapshot_episodic_window_secs, snapshot_episodic_max, snapshot_semantic_top_n,
                snapshot_procedural_top_n, snapshot_persona_top_n,
                snapshot_non_episodic_window_secs, planner_max_wall_ms, planner_max_replan_calls,
                planner_max_repair_attempts, context_overflow_soft_bps, context_overflow_hard_bps)
inline RecordRules velmiros_record_rules(const RuntimeLimitsConfig*) {
  return {.usize_fields = {"max_history_messages", "workflow_max_retained_runs",
                           "snapshot_episodic_max", "snapshot_semantic_top_n",
                           "snapshot_procedural_top_n", "snapshot_persona_top_n"}};
}
VELMIROS_RECORD_CODEC(RuntimeLimitsConfig)

std::expected<RuntimeLimitsConfig, ReadError> read_runtime_limits_config(const Value& value);

// True only when the record allows it and VELMIROS_UNBOUNDED is exactly "1"; read on every call.
bool unbounded_runtime_limits_enabled(const RuntimeLimitsConfig& limits);

// Brings every bounded key into its range: the strict bounds, or the relaxed ones when `relaxed`.
void apply_runtime_limit_bounds(RuntimeLimitsConfig& limits, bool relaxed);

// Turns zeros into working values, then applies the bounds (relaxed in unbounded mode). When that
// changed anything it logs a warning with the record before and after.
void clamp_runtime_limits(RuntimeLimitsConfig& limits);

// "RuntimeLimitsConfig { max_iterations: 80, ..., workflow_run_ttl_secs: None, ... }".
std::string debug_form(const RuntimeLimitsConfig& limits);

}  // namespace velmiros::types
