// Text forms of the plan run's errors.
#include "velmiros/runtime/plan_executor/plan_records.hpp"

namespace velmiros::runtime {
namespace {

// The text in double quotes with backslash escapes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string StepError::message() const {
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

std::string StepError::debug() const {
  switch (kind) {
    case Kind::ToolNotFound:
      return "ToolNotFound(" + quoted(text) + ")";
    case Kind::PolicyBlocked:
      return "PolicyBlocked { reason: " + quoted(text) + " }";
    case Kind::Transient:
      return "Transient(" + quoted(text) + ")";
    case Kind::Deterministic:
      return "Deterministic(" + quoted(text) + ")";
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
