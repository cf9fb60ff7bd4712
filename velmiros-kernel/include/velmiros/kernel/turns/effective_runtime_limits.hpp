// The runtime limits one agent turn runs under: the configured `runtime_limits`, tightened or
// loosened by keys in the agent manifest's metadata, then brought into the safe bounds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/config/runtime_limits.hpp"

namespace velmiros::kernel {

// The per-turn subset of RuntimeLimitsConfig: everything but the orchestration budget and the
// unbounded switch, with the same meanings.
struct EffectiveRuntimeLimits {
  std::uint32_t max_iterations = 0;
  std::uint32_t max_continuations = 0;
  std::uint64_t max_history_messages = 0;
  std::uint32_t max_agent_call_depth = 0;
  std::uint64_t workflow_max_retained_runs = 0;
  std::optional<std::uint64_t> workflow_run_ttl_secs;
  std::int64_t snapshot_episodic_window_secs = 0;
  std::uint64_t snapshot_episodic_max = 0;
  std::uint64_t snapshot_semantic_top_n = 0;
  std::uint64_t snapshot_procedural_top_n = 0;
  std::uint64_t snapshot_persona_top_n = 0;
  std::optional<std::int64_t> snapshot_non_episodic_window_secs;
  std::optional<std::uint64_t> planner_max_wall_ms;
  std::optional<std::uint32_t> planner_max_replan_calls;
  std::optional<std::uint32_t> planner_max_repair_attempts;
  std::uint32_t context_overflow_soft_bps = 0;
  std::uint32_t context_overflow_hard_bps = 0;

  bool operator==(const EffectiveRuntimeLimits&) const = default;
};

using ManifestMetadata = types::ManifestMetadata;

// A metadata value as a number: a JSON integer in range, or a string of decimal digits (blanks
// around it and one leading "+" allowed; "-" too for the signed form). Anything else, an absent
// key included, gives nothing.
std::optional<std::uint32_t> metadata_u32(const ManifestMetadata& metadata, std::string_view key);
std::optional<std::uint64_t> metadata_u64(const ManifestMetadata& metadata, std::string_view key);
std::optional<std::int64_t> metadata_i64(const ManifestMetadata& metadata, std::string_view key);

// The configured limits with the agent's "runtime_*" metadata overrides, normalised.
EffectiveRuntimeLimits effective_runtime_limits(const types::RuntimeLimitsConfig& config,
                                                const types::AgentManifest& manifest);

// Zeros become working values, then the safe bounds apply; the wider ones only when
// `allow_unbounded_agent_loop` is set and VELMIROS_UNBOUNDED is exactly "1".
void normalize_runtime_limits(EffectiveRuntimeLimits& limits, bool allow_unbounded_agent_loop);

// What one turn's loop runs under: the agent's limits as above; a `max_iterations` other than 0
// (a workflow step's own bound) replaces theirs and is normalised the same way. The orchestration
// budget and the unbounded switch are the configured ones.
types::RuntimeLimitsConfig turn_runtime_limits(const types::RuntimeLimitsConfig& config,
                                               const types::AgentManifest& manifest,
                                               std::uint32_t max_iterations = 0);

}  // namespace velmiros::kernel
