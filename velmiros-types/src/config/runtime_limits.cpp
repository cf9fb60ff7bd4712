// Reading and clamping of the runtime limits.
#include "velmiros/types/config/runtime_limits.hpp"

#include <algorithm>
#include <cstdlib>

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

// Reads the runtime limits and pulls them into fixed ranges. Clamping is a step of its own that
// read_runtime_limits_config does not call. clamp_runtime_limits decides whether the wider
// ceilings apply, replaces zeros, runs apply_runtime_limit_bounds and logs a warning if anything
// changed. The debug helpers build the before and after texts of that warning.
constexpr std::string_view kLogTarget = "velmiros_types::runtime_limits";

template <typename T>
void at_least_one_then_at_most(T& value, T bound) {
  // With a bound of 64, 0 becomes 1, 40 stays and 900 becomes 64.
  value = std::min(std::max(value, T{1}), bound);
}

template <typename T>
std::string debug_value(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

// Gives `Some(3600)` or `None`. The plain overload has to be declared above this one, or the inner
// call would not find it for a number.
template <typename T>
std::string debug_value(const std::optional<T>& value) {
  return value ? "Some(" + debug_value(*value) + ")" : "None";
}

}  // namespace

VELMIROS_RECORD_CODEC_DEFINITION(RuntimeLimitsConfig)

std::expected<RuntimeLimitsConfig, ReadError> read_runtime_limits_config(const Value& value) {
  return read_value<RuntimeLimitsConfig>(value, kConfigReading);
}

// Both the record's flag and the environment must agree, and the variable has to be exactly `1`;
// `true` or an unset variable keeps the lower ceilings.
bool unbounded_runtime_limits_enabled(const RuntimeLimitsConfig& limits) {
  if (!limits.allow_unbounded_agent_loop) return false;
  const char* value = std::getenv("VELMIROS_UNBOUNDED");
  return value != nullptr && text::is_valid_utf8(value) && std::string_view(value) == "1";
}

// `relaxed` raises only the five count ceilings that follow; the other bounds are the same in both
// modes.
void apply_runtime_limit_bounds(RuntimeLimitsConfig& l, bool relaxed) {
  at_least_one_then_at_most<std::uint32_t>(l.max_iterations, relaxed ? 512 : 64);
  at_least_one_then_at_most<std::uint32_t>(l.max_continuations, relaxed ? 512 : 64);
  at_least_one_then_at_most<std::uint64_t>(l.max_history_messages, relaxed ? 4096 : 1024);
  at_least_one_then_at_most<std::uint32_t>(l.max_agent_call_depth, relaxed ? 512 : 64);
  at_least_one_then_at_most<std::uint64_t>(l.workflow_max_retained_runs, relaxed ? 10000 : 512);
  if (l.workflow_run_ttl_secs) {
    at_least_one_then_at_most<std::uint64_t>(*l.workflow_run_ttl_secs, 7776000);  // 90 days
  }
  // Only capped, at 90 days in milliseconds; a zero given directly to this function stays zero.
  if (l.orchestration_default_budget_ms) {
    l.orchestration_default_budget_ms =
        std::min<std::uint64_t>(*l.orchestration_default_budget_ms, 7776000000);
  }
  // Anything below 2, negatives included, becomes 1.
  if (l.snapshot_episodic_window_secs < 2) l.snapshot_episodic_window_secs = 1;
  l.snapshot_episodic_window_secs =
      std::min<std::int64_t>(l.snapshot_episodic_window_secs, 7776000);
  at_least_one_then_at_most<std::uint64_t>(l.snapshot_episodic_max, 1024);
  at_least_one_then_at_most<std::uint64_t>(l.snapshot_semantic_top_n, 1024);
  at_least_one_then_at_most<std::uint64_t>(l.snapshot_procedural_top_n, 1024);
  at_least_one_then_at_most<std::uint64_t>(l.snapshot_persona_top_n, 1024);

  // Soft is held within 3000 to 9800 first, because hard is compared with the clamped value. Soft
  // 9900 with hard 9000 gives 9800 and 9450 + 500 = 9950; soft 7000 with hard 7000 gives 7000 and
  // 7500.
  const std::uint32_t soft =
      std::min<std::uint32_t>(std::max<std::uint32_t>(l.context_overflow_soft_bps, 3000), 9800);
  const std::uint32_t hard = std::max<std::uint32_t>(l.context_overflow_hard_bps, 4000);
  l.context_overflow_soft_bps = soft;
  // The hard threshold always ends above the soft one.
  l.context_overflow_hard_bps =
      hard > soft ? std::min<std::uint32_t>(hard, 9950) : std::min<std::uint32_t>(soft, 9450) + 500;
}

void clamp_runtime_limits(RuntimeLimitsConfig& limits) {
  const bool unbounded = unbounded_runtime_limits_enabled(limits);
  const RuntimeLimitsConfig before = limits;

  // Two loops, because a braced list of pointers needs a single element type.
  for (std::uint32_t* value :
       {&limits.max_iterations, &limits.max_continuations, &limits.max_agent_call_depth}) {
    if (*value == 0) *value = 1;
  }
  for (std::uint64_t* value : {&limits.max_history_messages, &limits.workflow_max_retained_runs,
                               &limits.snapshot_episodic_max, &limits.snapshot_semantic_top_n,
                               &limits.snapshot_procedural_top_n, &limits.snapshot_persona_top_n}) {
    if (*value == 0) *value = 1;
  }
  // Zeros must be replaced before the bounds run, which would turn this window into 1 instead of
  // 1800 and a soft threshold of 0 into 3000 instead of 7000.
  if (limits.snapshot_episodic_window_secs <= 0) limits.snapshot_episodic_window_secs = 1800;
  // Zero means no limit value here. An empty optional does not equal 0, so it is left alone.
  if (limits.workflow_run_ttl_secs == 0u) limits.workflow_run_ttl_secs.reset();
  if (limits.orchestration_default_budget_ms == 0u) limits.orchestration_default_budget_ms.reset();
  if (limits.context_overflow_soft_bps == 0) limits.context_overflow_soft_bps = 7000;
  if (limits.context_overflow_hard_bps == 0) limits.context_overflow_hard_bps = 9000;

  apply_runtime_limit_bounds(limits, unbounded);

  // Replaced zeros count as changes too, so they also cause the warning.
  if (limits != before) {
    base::log(
        base::LogLevel::warn, kLogTarget, "runtime_limits clamped to safe bounds",
        {{"before", debug_form(before)}, {"after", debug_form(limits)}, {"unbounded", unbounded}});
  }
}

// The fields are listed by hand: a new limit shows up in the warning only once it has a line here.
std::string debug_form(const RuntimeLimitsConfig& l) {
  std::string out = "RuntimeLimitsConfig {";
  bool first = true;
  auto field = [&](std::string_view name, const auto& value) {
    out += first ? " " : ", ";
    first = false;
    out += std::string(name) + ": " + debug_value(value);
  };
  field("max_iterations", l.max_iterations);
  field("max_continuations", l.max_continuations);
  field("max_history_messages", l.max_history_messages);
  field("max_agent_call_depth", l.max_agent_call_depth);
  field("workflow_max_retained_runs", l.workflow_max_retained_runs);
  field("workflow_run_ttl_secs", l.workflow_run_ttl_secs);
  field("allow_unbounded_agent_loop", l.allow_unbounded_agent_loop);
  field("orchestration_default_budget_ms", l.orchestration_default_budget_ms);
  field("snapshot_episodic_window_secs", l.snapshot_episodic_window_secs);
  field("snapshot_episodic_max", l.snapshot_episodic_max);
  field("snapshot_semantic_top_n", l.snapshot_semantic_top_n);
  field("snapshot_procedural_top_n", l.snapshot_procedural_top_n);
  field("snapshot_persona_top_n", l.snapshot_persona_top_n);
  field("snapshot_non_episodic_window_secs", l.snapshot_non_episodic_window_secs);
  field("planner_max_wall_ms", l.planner_max_wall_ms);
  field("planner_max_replan_calls", l.planner_max_replan_calls);
  field("planner_max_repair_attempts", l.planner_max_repair_attempts);
  field("context_overflow_soft_bps", l.context_overflow_soft_bps);
  field("context_overflow_hard_bps", l.context_overflow_hard_bps);
  return out + " }";
}

}  // namespace velmiros::types
