// Text forms of the plan run's errors.
#include "velmiros/runtime/plan_executor/plan_records.hpp"

#include "velmiros/document/printed_form.hpp"

namespace velmiros::runtime {

std::string PlanStepError::message() const {
  switch (kind) {
    case Kind::ToolNotFound:
      return "tool not found: " + text;
    case Kind::PolicyBlocked:
      return "policy blocked: " + text;
    case Kind::Transient:
      return "transient: " + text;
    case Kind::Deterministic:
      return "deterministic: " + text;
    case Kind::Timeout:
      return "timeout";
  }
  return text;
}

std::string PlanStepError::debug() const {
  switch (kind) {
    case Kind::ToolNotFound:
      return "ToolNotFound(" + document::printed_text(text) + ")";
    case Kind::PolicyBlocked:
      return "PolicyBlocked { reason: " + document::printed_text(text) + " }";
    case Kind::Transient:
      return "Transient(" + document::printed_text(text) + ")";
    case Kind::Deterministic:
      return "Deterministic(" + document::printed_text(text) + ")";
    case Kind::Timeout:
      return "Timeout";
  }
  return text;
}

std::string PlanExecutorError::text() const {
  switch (kind) {
    case Kind::WallClockExceeded:
      return "wall clock exceeded";
    case Kind::MaxStepsExceeded:
      return "max plan steps exceeded";
    case Kind::StepFailed:
      return "step " + step_id + ": " + (step_error ? step_error->debug() : std::string());
    case Kind::InferRepairFailed:
      return "infer repair failed: " + message;
    case Kind::ReplanBudgetExhausted:
      return "replan budget exhausted";
  }
  return message;
}

}  // namespace velmiros::runtime
