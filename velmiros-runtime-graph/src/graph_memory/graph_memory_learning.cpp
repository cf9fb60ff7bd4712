// The process-wide learning counters and the trajectory frame variables.
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

FailureLearningCounters& failure_learning_counters() {
  static FailureLearningCounters counters;
  return counters;
}

// Each counter is loaded on its own, so figures taken while failures are being recorded may belong
// to slightly different moments.
nlohmann::json failure_recording_metrics_json() {
  auto& c = failure_learning_counters();
  return {{"failure_recorded_ok", c.recorded_ok.load()},
          {"failure_skipped_policy", c.skipped_policy.load()},
          {"failure_skipped_no_graph_writer", c.skipped_no_graph_writer.load()},
          {"failure_write_returned_none", c.write_returned_none.load()}};
}

std::optional<nlohmann::json> trajectory_frame_vars(std::optional<float> vitals_trust,
                                                    std::optional<float> compression_score,
                                                    const std::vector<std::string>& procedure_ids) {
  // An empty list of ids counts as nothing to report, so the caller gets nullopt and not an empty
  // object.
  if (!vitals_trust && !compression_score && procedure_ids.empty()) return std::nullopt;
  // JSON has no NaN or infinity. Such a score becomes null under its key, which still differs from
  // a score that was never given, whose key is absent.
  const auto number = [](float value) {
    return std::isfinite(value) ? nlohmann::json(static_cast<double>(value)) : nlohmann::json();
  };
  // Made in the order of their keys, each at the end: no key is looked for first.
  nlohmann::json::object_t vars;
  // The hint at the end holds only while keys are added in sorted order: "compression…",
  // "selected…", "vitals…". A new key belongs at its sorted place; elsewhere the result stays
  // right but costs a search.
  if (compression_score) {
    vars.emplace_hint(vars.end(), "compression_semantic_score", number(*compression_score));
  }
  if (!procedure_ids.empty())
    vars.emplace_hint(vars.end(), "selected_procedure_ids", procedure_ids);
  if (vitals_trust) vars.emplace_hint(vars.end(), "vitals_trust", number(*vitals_trust));
  return nlohmann::json(std::move(vars));
}

}  // namespace velmiros::runtime
