// What bounds a plan run and what it ends with: the error of one step, the run's successful
// output and its failure, each with its text form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

// The error of one plan step.
struct PlanStepError {
  enum class Kind : std::uint8_t { ToolNotFound, PolicyBlocked, Transient, Deterministic, Timeout };
  Kind kind = Kind::Deterministic;
  std::string text;  // the message; a policy block's reason; empty for a time-out

  static PlanStepError tool_not_found(std::string t) { return {Kind::ToolNotFound, std::move(t)}; }
  static PlanStepError policy_blocked(std::string t) { return {Kind::PolicyBlocked, std::move(t)}; }
  static PlanStepError transient(std::string t) { return {Kind::Transient, std::move(t)}; }
  static PlanStepError deterministic(std::string t) { return {Kind::Deterministic, std::move(t)}; }
  static PlanStepError timeout() { return {Kind::Timeout, {}}; }

  // "transient: <text>", "timeout", ...: what a repair request and a stream show.
  std::string message() const;
  // `Transient("<text>")`, `PolicyBlocked { reason: "<text>" }`, `Timeout`: what a failed run's
  // text shows.
  std::string debug() const;
  bool operator==(const PlanStepError&) const = default;
};

struct PlanRunOutcome {
  std::vector<std::string> completed_steps;
  std::vector<std::string> skipped_steps;  // in the order they were skipped
  std::map<std::string, nlohmann::json> outputs;
  bool fell_back_to_legacy = false;
};

struct PlanExecutorError {
  enum class Kind : std::uint8_t {
    WallClockExceeded,
    MaxStepsExceeded,
    StepFailed,
    InferRepairFailed,
    ReplanBudgetExhausted,
  };
  Kind kind = Kind::StepFailed;
  std::string step_id;                      // StepFailed
  std::optional<PlanStepError> step_error;  // StepFailed
  std::string message;                      // InferRepairFailed

  std::string text() const;
};

}  // namespace velmiros::runtime
