// The graph-memory figures of the status report: injection counters and their quality gates.
#include "velmiros/runtime/graph_memory/graph_memory_metrics.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"

namespace velmiros::runtime {
namespace {

// Keeps NaN and infinity out of the report, for instance a conflict maximum that was set to "inf".
nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Accepts 0 to 1 with both ends. An unset variable, text that is no number, "1.5" and "nan" (which
// fails both comparisons) all give 0.95.
double floor_setting(const EnvLookup& env) {
  auto value = env("VESK_MEMORY_PROVENANCE_COVERAGE_FLOOR");
  auto parsed = value ? parse_threshold_float(*value) : std::nullopt;
  return parsed && *parsed >= 0.0 && *parsed <= 1.0 ? *parsed : 0.95;
}

// There is no upper bound, since conflicts may outnumber semantic lines and push the ratio above
// 1. "inf" is accepted too and lets every ratio pass.
double conflict_max_setting(const EnvLookup& env) {
  auto value = env("VESK_MEMORY_CONFLICT_RATIO_MAX");
  auto parsed = value ? parse_threshold_float(*value) : std::nullopt;
  return parsed && *parsed >= 0.0 ? *parsed : 0.75;
}

// An unset or unreadable count gives 20, the smallest sample on which a gate is judged.
std::uint64_t count_setting(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  auto parsed = value ? parse_plain_unsigned(*value) : std::nullopt;
  return parsed.value_or(20);
}

}  // namespace

// The whole text must be a number: "+0.5" gives 0.5, while "0.5x" and " 0.5" give nullopt, as
// nothing is trimmed. Range is left to the callers.
std::optional<double> parse_threshold_float(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // from_chars takes no '+', and a second sign after the first is no number.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  // The letters i and n are let through so that from_chars can read "inf", "infinity" and "nan" in
  // either case.
  if (rest.front() != 'i' && rest.front() != 'I' && rest.front() != 'n' && rest.front() != 'N' &&
      rest.front() != '.' && (rest.front() < '0' || rest.front() > '9')) {
    return std::nullopt;
  }
  // "nan(...)" is a C form, not a number here.
  if (rest.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // Tested before the error code because from_chars moves `end` past the number even when it is
  // out of range, so "1e999x" is refused here and not read as infinity.
  if (end != rest.data() + rest.size()) return std::nullopt;
  // from_chars leaves `value` unchanged on this error, hence the second parse; strtod needs a
  // terminated string, hence the copy. "1e999" becomes infinity.
  if (ec == std::errc::result_out_of_range) {
    // Too large a magnitude reads as infinity, too small as zero, as strtod rounds them.
    value = std::strtod(std::string(rest).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The counters behind the two gates are loaded once into locals, so each total reported below is
// the very number its ratio and gate were worked out from.
nlohmann::json graph_memory_context_metrics_json(const EnvLookup& env) {
  const auto& c = graph_memory_context_counters();
  const auto& loop = agent_loop_counters();
  const std::uint64_t lines = c.injected_lines_total.load();
  const std::uint64_t provenance = c.provenance_lines_total.load();
  // No injected lines count as full coverage, which also avoids a division by zero.
  const double coverage =
      lines == 0 ? 1.0 : static_cast<double>(provenance) / static_cast<double>(lines);
  const double floor = floor_setting(env);
  const std::uint64_t min_lines = count_setting(env, "VESK_MEMORY_PROVENANCE_MIN_LINES");
  // Below the minimum the gate passes whatever the coverage. With the defaults, 19 of 20 lines
  // gives 0.95 and passes, 18 of 20 gives 0.9 and fails, and 5 of 10 passes as too few to judge.
  const bool provenance_pass = lines < min_lines || coverage >= floor;

  const std::uint64_t semantic = c.injected_semantic_total.load();
  const std::uint64_t conflicts = c.injected_conflict_total.load();
  // Without semantic lines the ratio is 0, even if conflicts were injected.
  const double conflict_ratio =
      semantic == 0 ? 0.0 : static_cast<double>(conflicts) / static_cast<double>(semantic);
  const double conflict_max = conflict_max_setting(env);
  const std::uint64_t min_semantic = count_setting(env, "VESK_MEMORY_CONFLICT_RATIO_MIN_SEMANTIC");
  // With the defaults, 15 conflicts to 20 semantic lines gives 0.75 and passes, while 16 gives 0.8
  // and fails.
  const bool contradiction_pass = semantic < min_semantic || conflict_ratio <= conflict_max;

  // The ratios are reported even when the sample is too small to judge, so a poor ratio beside a
  // passing gate is consistent; the minimums are listed to explain it.
  return {
      {"injected_episodic_total", c.injected_episodic_total.load()},
      {"injected_semantic_total", semantic},
      {"injected_conflict_total", conflicts},
      {"injected_procedural_total", c.injected_procedural_total.load()},
      {"injected_pattern_candidate_total", c.injected_pattern_candidate_total.load()},
      {"injected_failure_recall_total", c.injected_failure_recall_total.load()},
      {"injected_trajectory_recap_total", c.injected_trajectory_recap_total.load()},
      {"injected_suggested_next_total", c.injected_suggested_next_total.load()},
      {"truncation_hits_total", c.truncation_hits_total.load()},
      {"skipped_low_quality_total", c.skipped_low_quality_total.load()},
      {"temp_mode_suppressed_reads_total", loop.temp_mode_suppressed_reads_total.load()},
      {"temp_mode_suppressed_writes_total", loop.temp_mode_suppressed_writes_total.load()},
      {"ab_control_turns_total", loop.ab_control_turns_total.load()},
      {"rollout_suppressed_reads_total", loop.rollout_suppressed_reads_total.load()},
      {"rollout_suppressed_writes_total", loop.rollout_suppressed_writes_total.load()},
      {"graph_memory_kernel_notify_ok_total", loop.graph_memory_kernel_notify_ok_total.load()},
      {"graph_memory_kernel_notify_err_total", loop.graph_memory_kernel_notify_err_total.load()},
      {"injected_lines_total", lines},
      {"provenance_lines_total", provenance},
      {"provenance_coverage_ratio", finite_or_null(coverage)},
      {"provenance_coverage_floor", finite_or_null(floor)},
      {"provenance_coverage_min_lines", min_lines},
      {"provenance_gate_pass", provenance_pass},
      {"conflict_ratio", finite_or_null(conflict_ratio)},
      {"conflict_ratio_max", finite_or_null(conflict_max)},
      {"conflict_ratio_min_semantic", min_semantic},
      {"contradiction_gate_pass", contradiction_pass}};
}

}  // namespace velmiros::runtime
