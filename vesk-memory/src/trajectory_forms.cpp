// The JSON value and compact text forms of a trajectory's steps, vitals and outcome.
#include "vesk/memory/trajectory_forms.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"

namespace vesk::memory {
namespace {

// Turns a trajectory step, its vitals and its outcome into JSON. The templates serve two JSON
// types: nlohmann::json, which sorts object keys, for the value forms, and ordered_json, which
// keeps insertion order, for a step's text. step_json passes its own J to the helpers, so nested
// vitals follow the same key order. Absent optionals and non-finite floats become null, but absent
// frame_vars and tool_telemetry are left out.
template <class J>
J float_json(float value) {
  // Widened to the double of the same shortest text, so 0.7 is written 0.7, not
  // 0.699999988079071.
  return std::isfinite(value) ? J(velmiros::document::detail::float_as_shortest_double(value))
                              : J();
}

template <class J>
J optional_text(const std::optional<std::string>& value) {
  return value ? J(*value) : J();
}

template <class J>
J vitals_json(const std::optional<CognitiveVitals>& vitals) {
  if (!vitals) return J();
  constexpr std::string_view kGates[] = {"pass", "warn", "fail"};
  J out = J::object();
  // The enum's number is the index, so the names must stay in the enum's order and cover each
  // value.
  out["gate"] = std::string(kGates[static_cast<std::size_t>(vitals->gate)]);
  out["phase"] = vitals->phase;
  out["trust"] = float_json<J>(vitals->trust);
  out["mean_logprob"] = float_json<J>(vitals->mean_logprob);
  out["entropy"] = float_json<J>(vitals->entropy);
  out["sample_tokens"] = vitals->sample_tokens;
  return out;
}

template <class J>
J step_json(const TrajectoryStep& step) {
  constexpr std::string_view kFreshness[] = {"fresh", "stale", "unknown"};
  J out = J::object();
  // With ordered_json, the order of these assignments is the key order of the text.
  out["step_id"] = step.step_id;
  out["timestamp_ms"] = step.timestamp_ms;
  out["adapter"] = step.adapter;
  out["operation"] = step.operation;
  out["inputs_preview"] = optional_text<J>(step.inputs_preview);
  out["outputs_preview"] = optional_text<J>(step.outputs_preview);
  out["duration_ms"] = step.duration_ms;
  out["success"] = step.success;
  out["error"] = optional_text<J>(step.error);
  out["vitals"] = vitals_json<J>(step.vitals);
  out["freshness_at_step"] =
      step.freshness_at_step
          ? J(std::string(kFreshness[static_cast<std::size_t>(*step.freshness_at_step)]))
          : J();
  if (step.frame_vars) {
    // Going through text yields a J whichever JSON type to_json returns.
    out["frame_vars"] = J::parse(velmiros::document::to_json(*step.frame_vars).dump());
  }
  if (step.tool_telemetry) {
    out["tool_telemetry"] = J::parse(velmiros::document::to_json(*step.tool_telemetry).dump());
  }
  return out;
}

}  // namespace

nlohmann::json trajectory_step_to_json_value(const TrajectoryStep& step) {
  return step_json<nlohmann::json>(step);
}

std::string trajectory_step_json_text(const TrajectoryStep& step) {
  // Indent -1 keeps the text on one line; replace writes U+FFFD for invalid UTF-8, where the
  // default handler would throw.
  return step_json<nlohmann::ordered_json>(step).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json cognitive_vitals_to_json_value(const std::optional<CognitiveVitals>& vitals) {
  return vitals_json<nlohmann::json>(vitals);
}

std::string trajectory_outcome_json_text(TrajectoryOutcome outcome) {
  constexpr std::string_view kOutcomes[] = {"success", "partial_success", "failure", "aborted"};
  // Dumping a JSON string keeps its quotes: Failure gives "failure", quotes included.
  return nlohmann::json(std::string(kOutcomes[static_cast<std::size_t>(outcome)])).dump();
}

}  // namespace vesk::memory
