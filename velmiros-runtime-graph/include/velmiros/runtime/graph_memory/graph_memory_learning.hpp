// Process-wide figures and thresholds of learning from turns: the failure-learning counters, and
// the promotion thresholds of tool patterns (from procedure learning).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/procedure_learning/pattern_promotion.hpp"

namespace velmiros::runtime {

struct FailureLearningCounters {
  std::atomic<std::uint64_t> recorded_ok{0};
  std::atomic<std::uint64_t> skipped_policy{0};
  std::atomic<std::uint64_t> skipped_no_graph_writer{0};
  std::atomic<std::uint64_t> write_returned_none{0};
};
FailureLearningCounters& failure_learning_counters();
// {"failure_recorded_ok", "failure_skipped_policy", "failure_skipped_no_graph_writer",
// "failure_write_returned_none"}.
nlohmann::json failure_recording_metrics_json();

// The trajectory's frame variables: "compression_semantic_score", "selected_procedure_ids" and
// "vitals_trust", each only when given (numbers that are not finite as null); none when none is.
std::optional<nlohmann::json> trajectory_frame_vars(std::optional<float> vitals_trust,
                                                    std::optional<float> compression_score,
                                                    const std::vector<std::string>& procedure_ids);

}  // namespace velmiros::runtime
