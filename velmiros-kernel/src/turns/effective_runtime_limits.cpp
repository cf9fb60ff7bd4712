// Merging an agent's metadata overrides into the configured runtime limits.
#include "velmiros/kernel/turns/effective_runtime_limits.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

using nlohmann::json;

// Points into the metadata itself, so the result holds only while that map is left unchanged. A
// null pointer means the key is absent; a key stored with JSON null comes back as a real pointer,
// a difference read_ttl depends on.
const json* find_value(const ManifestMetadata& metadata, std::string_view key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

// Digits only after one optional sign; "+" is always allowed, "-" only when `signed_ok`.
template <typename T>
std::optional<T> parse_decimal(std::string_view text, bool signed_ok) {
  // Only the ends are trimmed: " 42 " reads as 42, while "4 2" fails the digit check below.
  text = text::trim_white_space(text);
  bool negative = false;
  // When signs are not allowed, the "-" of "-5" stays in the text and the digit loop refuses it.
  if (!text.empty() && (text.front() == '+' || (signed_ok && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches blank text and also a lone sign, which is empty once the sign is removed.
  if (text.empty()) return std::nullopt;
  // Refuses "1.5", "1e3" and a second sign. Without this loop "+-5" would read as -5 for a signed
  // type, since from_chars accepts a minus of its own.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads the sign itself for signed types; put it back in front of the digits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  // A number too large for T gives an error here instead of wrapping. With the minus back in
  // front, "-9223372036854775808" fits std::int64_t, though its digits alone would overflow.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Reads a whole number from 0 to `max` inclusive, stored as a JSON integer or as decimal text.
// Everything else, such as 5.0, true or null, gives nullopt, which the callers treat like a
// missing key.
std::optional<std::uint64_t> json_u64(const json& value, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v <= max ? std::optional(v) : std::nullopt;
  }
  // is_number_integer is also true for unsigned values, so those have to be handled first: read as
  // std::int64_t, a value above its maximum would come out wrong.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The sign is tested before the cast, because -1 would become 18446744073709551615 and pass
    // when `max` is the full 64-bit range.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_string()) {
    auto parsed = parse_decimal<std::uint64_t>(value.get_ref<const std::string&>(), false);
    if (parsed && *parsed <= max) return parsed;
  }
  return std::nullopt;
}

// "runtime_workflow_run_ttl_secs" may also clear the TTL: null, "", "none" in any case, "null".
// The outer optional is "a value was read", the inner one the TTL itself.
std::optional<std::optional<std::uint64_t>> read_ttl(const ManifestMetadata& metadata) {
  const json* value = find_value(metadata, "runtime_workflow_run_ttl_secs");
  if (value == nullptr) return std::nullopt;
  // An empty inner optional inside a filled outer one: the caller clears the TTL. Returning
  // std::nullopt instead would keep the configured one.
  if (value->is_null()) return std::optional<std::uint64_t>{};
  if (value->is_string()) {
    const std::string_view text = text::trim_white_space(value->get_ref<const std::string&>());
    // "NONE" clears the TTL, but "null" must match exactly: "NULL" falls through to the number
    // reading, fails there and leaves the configured TTL in place.
    if (text.empty() || text::iequals_ascii(text, "none") || text == "null") {
      return std::optional<std::uint64_t>{};
    }
  }
  if (auto ttl = json_u64(*value, std::numeric_limits<std::uint64_t>::max())) {
    return std::optional<std::uint64_t>(*ttl);
  }
  return std::nullopt;
}

// EffectiveRuntimeLimits does not carry the unbounded flag or the orchestration budget, so both
// get fixed values here. Callers that need the configured ones must set them on the result.
types::RuntimeLimitsConfig as_config(const EffectiveRuntimeLimits& l) {
  return types::RuntimeLimitsConfig{
      .max_iterations = l.max_iterations,
      .max_continuations = l.max_continuations,
      .max_history_messages = l.max_history_messages,
      .max_agent_call_depth = l.max_agent_call_depth,
      .workflow_max_retained_runs = l.workflow_max_retained_runs,
      .workflow_run_ttl_secs = l.workflow_run_ttl_secs,
      .allow_unbounded_agent_loop = false,
      .orchestration_default_budget_ms = std::nullopt,
      .snapshot_episodic_window_secs = l.snapshot_episodic_window_secs,
      .snapshot_episodic_max = l.snapshot_episodic_max,
      .snapshot_semantic_top_n = l.snapshot_semantic_top_n,
      .snapshot_procedural_top_n = l.snapshot_procedural_top_n,
      .snapshot_persona_top_n = l.snapshot_persona_top_n,
      .snapshot_non_episodic_window_secs = l.snapshot_non_episodic_window_secs,
      .planner_max_wall_ms = l.planner_max_wall_ms,
      .planner_max_replan_calls = l.planner_max_replan_calls,
      .planner_max_repair_attempts = l.planner_max_repair_attempts,
      .context_overflow_soft_bps = l.context_overflow_soft_bps,
      .context_overflow_hard_bps = l.context_overflow_hard_bps,
  };
}

// Reverse of as_config. A limit has to be listed in both functions, or the round trip in
// normalize_runtime_limits resets it to its default.
EffectiveRuntimeLimits from_config(const types::RuntimeLimitsConfig& c) {
  return EffectiveRuntimeLimits{
      .max_iterations = c.max_iterations,
      .max_continuations = c.max_continuations,
      .max_history_messages = c.max_history_messages,
      .max_agent_call_depth = c.max_agent_call_depth,
      .workflow_max_retained_runs = c.workflow_max_retained_runs,
      .workflow_run_ttl_secs = c.workflow_run_ttl_secs,
      .snapshot_episodic_window_secs = c.snapshot_episodic_window_secs,
      .snapshot_episodic_max = c.snapshot_episodic_max,
      .snapshot_semantic_top_n = c.snapshot_semantic_top_n,
      .snapshot_procedural_top_n = c.snapshot_procedural_top_n,
      .snapshot_persona_top_n = c.snapshot_persona_top_n,
      .snapshot_non_episodic_window_secs = c.snapshot_non_episodic_window_secs,
      .planner_max_wall_ms = c.planner_max_wall_ms,
      .planner_max_replan_calls = c.planner_max_replan_calls,
      .planner_max_repair_attempts = c.planner_max_repair_attempts,
      .context_overflow_soft_bps = c.context_overflow_soft_bps,
      .context_overflow_hard_bps = c.context_overflow_hard_bps,
  };
}

// T is deduced from both arguments, so a reader of the wrong width for its field does not compile.
// The second overload serves fields that are themselves optional; there too a missing value keeps
// what the field had.
template <typename T>
void override_with(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}
template <typename T>
void override_with(std::optional<T>& field, const std::optional<T>& value) {
  if (value) field = *value;
}

}  // namespace

std::optional<std::uint32_t> metadata_u32(const ManifestMetadata& metadata, std::string_view key) {
  const json* value = find_value(metadata, key);
  if (value == nullptr) return std::nullopt;
  // The range is checked before narrowing: 4294967296 is refused rather than cut down to 0.
  auto read = json_u64(*value, std::numeric_limits<std::uint32_t>::max());
  if (!read) return std::nullopt;
  return static_cast<std::uint32_t>(*read);
}

std::optional<std::uint64_t> metadata_u64(const ManifestMetadata& metadata, std::string_view key) {
  const json* value = find_value(metadata, key);
  if (value == nullptr) return std::nullopt;
  return json_u64(*value, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int64_t> metadata_i64(const ManifestMetadata& metadata, std::string_view key) {
  const json* value = find_value(metadata, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // Values above 9223372036854775807 do not fit the signed result and are refused instead of
    // turning negative.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_string())
    return parse_decimal<std::int64_t>(value->get_ref<const std::string&>(), true);
  return std::nullopt;
}

// Configured values come first, then each readable override, then the normalization, which runs
// even without overrides and so also corrects zeros in the configuration. An unreadable override
// is dropped silently and the configured value stays.
EffectiveRuntimeLimits effective_runtime_limits(const types::RuntimeLimitsConfig& config,
                                                const types::AgentManifest& manifest) {
  EffectiveRuntimeLimits l = from_config(config);
  const ManifestMetadata& m = manifest.metadata;
  override_with(l.max_iterations, metadata_u32(m, "runtime_max_iterations"));
  override_with(l.max_continuations, metadata_u32(m, "runtime_max_continuations"));
  override_with(l.max_history_messages, metadata_u64(m, "runtime_max_history_messages"));
  override_with(l.max_agent_call_depth, metadata_u32(m, "runtime_max_agent_call_depth"));
  override_with(l.workflow_max_retained_runs,
                metadata_u64(m, "runtime_workflow_max_retained_runs"));
  // Assigned directly because an empty inner value must overwrite the configured TTL, which
  // override_with would skip.
  if (auto ttl = read_ttl(m)) l.workflow_run_ttl_secs = *ttl;
  override_with(l.snapshot_episodic_window_secs,
                metadata_i64(m, "runtime_snapshot_episodic_window_secs"));
  override_with(l.snapshot_episodic_max, metadata_u64(m, "runtime_snapshot_episodic_max"));
  override_with(l.snapshot_semantic_top_n, metadata_u64(m, "runtime_snapshot_semantic_top_n"));
  override_with(l.snapshot_procedural_top_n, metadata_u64(m, "runtime_snapshot_procedural_top_n"));
  override_with(l.snapshot_persona_top_n, metadata_u64(m, "runtime_snapshot_persona_top_n"));
  override_with(l.snapshot_non_episodic_window_secs,
                metadata_i64(m, "runtime_snapshot_non_episodic_window_secs"));
  override_with(l.planner_max_wall_ms, metadata_u64(m, "runtime_planner_max_wall_ms"));
  override_with(l.planner_max_replan_calls, metadata_u32(m, "runtime_planner_max_replan_calls"));
  override_with(l.planner_max_repair_attempts,
                metadata_u32(m, "runtime_planner_max_repair_attempts"));
  override_with(l.context_overflow_soft_bps, metadata_u32(m, "runtime_context_overflow_soft_bps"));
  override_with(l.context_overflow_hard_bps, metadata_u32(m, "runtime_context_overflow_hard_bps"));
  // Permission for an unbounded loop is taken from the configuration alone; no metadata key read
  // here can grant it.
  normalize_runtime_limits(l, config.allow_unbounded_agent_loop);
  return l;
}

// Replaces zeros first and applies the shared bounds last, so the bounds see the final values.
// Changes `l` in place.
void normalize_runtime_limits(EffectiveRuntimeLimits& l, bool allow_unbounded_agent_loop) {
  for (std::uint32_t* v : {&l.max_iterations, &l.max_continuations, &l.max_agent_call_depth}) {
    if (*v == 0) *v = 1;
  }
  for (std::uint64_t* v :
       {&l.max_history_messages, &l.workflow_max_retained_runs, &l.snapshot_episodic_max,
        &l.snapshot_semantic_top_n, &l.snapshot_procedural_top_n, &l.snapshot_persona_top_n}) {
    if (*v == 0) *v = 1;
  }
  // The window is signed, so this covers negative overrides as well: "-60" becomes 1800.
  if (l.snapshot_episodic_window_secs < 1) l.snapshot_episodic_window_secs = 1800;
  // A TTL of 0 means no TTL. An already empty one does not compare equal to 0 and stays empty.
  if (l.workflow_run_ttl_secs == 0u) l.workflow_run_ttl_secs.reset();
  if (l.context_overflow_soft_bps == 0) l.context_overflow_soft_bps = 7000;
  if (l.context_overflow_hard_bps == 0) l.context_overflow_hard_bps = 9000;

  types::RuntimeLimitsConfig bounded = as_config(l);
  // as_config always leaves this flag false, so it has to be set before the config is passed to
  // the check below.
  bounded.allow_unbounded_agent_loop = allow_unbounded_agent_loop;
  const bool unbounded = types::unbounded_runtime_limits_enabled(bounded);
  types::apply_runtime_limit_bounds(bounded, unbounded);
  l = from_config(bounded);
}

types::RuntimeLimitsConfig turn_runtime_limits(const types::RuntimeLimitsConfig& config,
                                               const types::AgentManifest& manifest,
                                               std::uint32_t max_iterations) {
  EffectiveRuntimeLimits limits = effective_runtime_limits(config, manifest);
  // Zero means the turn brings no iteration limit of its own. Any other value replaces the
  // agent's, upwards or downwards, and is normalized again: configured 50, metadata "80" and a
  // turn value of 10 give 10, subject to the bounds.
  if (max_iterations != 0) {
    limits.max_iterations = max_iterations;
    normalize_runtime_limits(limits, config.allow_unbounded_agent_loop);
  }
  types::RuntimeLimitsConfig out = as_config(limits);
  // Puts back the two settings that were lost on the way through EffectiveRuntimeLimits.
  out.allow_unbounded_agent_loop = config.allow_unbounded_agent_loop;
  out.orchestration_default_budget_ms = config.orchestration_default_budget_ms;
  return out;
}

}  // namespace velmiros::kernel
