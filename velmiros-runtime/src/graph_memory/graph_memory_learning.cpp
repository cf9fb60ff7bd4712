// The process-wide learning counters and the promotion thresholds of tool patterns.
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

// The static is built once, on the first call, even when threads race for it, and each caller
// shares that object.
FailureLearningCounters& failure_learning_counters() {
  static FailureLearningCounters counters;
  return counters;
}

nlohmann::json failure_recording_metrics_json() {
  auto& c = failure_learning_counters();
  return {{"failure_recorded_ok", c.recorded_ok.load()},
          {"failure_skipped_policy", c.skipped_policy.load()},
          {"failure_skipped_no_graph_writer", c.skipped_no_graph_writer.load()},
          {"failure_write_returned_none", c.write_returned_none.load()}};
}

// Accepts decimal digits after at most one plus sign, with nothing around them: "+5" gives 5,
// while "", "+", "-1", "5 " and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint32_t parse_promotion_min_observations(const std::optional<std::string>& value) {
  if (!value) return 3;
  const auto parsed = parse_plain_unsigned(*value);
  // Zero and values too big for 32 bits also fall back to 3; without the upper check, 4294967297
  // would be narrowed to 1.
  if (!parsed || *parsed == 0 || *parsed > std::numeric_limits<std::uint32_t>::max()) return 3;
  return static_cast<std::uint32_t>(*parsed);
}

float parse_promotion_fitness_floor(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0.7f;
  float parsed = 0;
  const auto* begin = value->data();
  const auto* end = begin + value->size();
  if (*begin == '+') ++begin;
  const auto [stop, ec] = std::from_chars(begin, end, parsed);
  // NaN needs its own test, since both range comparisons are false for it.
  if (ec != std::errc() || stop != end || std::isnan(parsed) || parsed < 0.0f || parsed > 1.0f) {
    return 0.7f;
  }
  return parsed;
}

std::uint32_t pattern_promotion_min_observations() {
  // Read on the first call and kept for the life of the process, so later changes of the variable
  // have no effect. The fitness floor below works the same way.
  static const auto value =
      parse_promotion_min_observations(process_env()("VESK_PATTERN_PROMOTION_MIN_OBSERVATIONS"));
  return value;
}

float pattern_promotion_fitness_floor() {
  static const auto value =
      parse_promotion_fitness_floor(process_env()("VESK_PATTERN_PROMOTION_FITNESS_FLOOR"));
  return value;
}

// Gives nullopt when there is nothing to record; otherwise the object holds just the keys that
// have a value, so an empty procedure list adds no key.
std::optional<nlohmann::json> trajectory_frame_vars(std::optional<float> vitals_trust,
                                                    std::optional<float> compression_score,
                                                    const std::vector<std::string>& procedure_ids) {
  if (!vitals_trust && !compression_score && procedure_ids.empty()) return std::nullopt;
  const auto number = [](float value) {
    // Non-finite scores become null, as JSON has no number for them.
    return std::isfinite(value) ? nlohmann::json(static_cast<double>(value)) : nlohmann::json();
  };
  // Made in the order of their keys, each at the end: no key is looked for first.
  nlohmann::json::object_t vars;
  if (compression_score) {
    vars.emplace_hint(vars.end(), "compression_semantic_score", number(*compression_score));
  }
  if (!procedure_ids.empty())
    vars.emplace_hint(vars.end(), "selected_procedure_ids", procedure_ids);
  if (vitals_trust) vars.emplace_hint(vars.end(), "vitals_trust", number(*vitals_trust));
  return nlohmann::json(std::move(vars));
}

}  // namespace velmiros::runtime
