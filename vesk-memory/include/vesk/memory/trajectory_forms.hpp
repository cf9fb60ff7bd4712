// The JSON forms of a trajectory's steps, their vitals and outcome as replies carry them: as a
// JSON value (keys in byte order) or as compact text (members in field order). Floats are
// widened to doubles; a float that is not finite is written as null.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vesk/memory/node_payloads.hpp"

namespace vesk::memory {

// Eleven members always ("inputs_preview", "outputs_preview", "error", "vitals" and
// "freshness_at_step" as null without a value), then "frame_vars" and "tool_telemetry" when
// present.
nlohmann::json trajectory_step_to_json_value(const TrajectoryStep& step);
std::string trajectory_step_json_text(const TrajectoryStep& step);

// Null for no vitals, else "gate", "phase", "trust", "mean_logprob", "entropy", "sample_tokens".
nlohmann::json cognitive_vitals_to_json_value(const std::optional<CognitiveVitals>& vitals);

// "\"success\"", "\"partial_success\"", "\"failure\"" or "\"aborted\"".
std::string trajectory_outcome_json_text(TrajectoryOutcome outcome);

}  // namespace vesk::memory
