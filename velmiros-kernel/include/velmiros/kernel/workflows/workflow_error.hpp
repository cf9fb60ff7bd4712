// The error of workflow definitions, their files and their runs.
#pragma once

#include <string>
#include <utility>

namespace velmiros::kernel {

// InvalidInput: a definition, an aggregation or an evaluator's choice does not read. NotFound:
// the run, its definition or a step's agent does not exist. TimedOut: a step went past its
// limit. Failed: a step's agent failed or a step was skipped where its output was needed. Io: a
// definition file could not be written or removed.
enum class WorkflowErrorKind { InvalidInput, NotFound, TimedOut, Failed, Io };

struct WorkflowError {
  WorkflowErrorKind kind = WorkflowErrorKind::Failed;
  std::string message;

  static WorkflowError of(WorkflowErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const WorkflowError&) const = default;
};

}  // namespace velmiros::kernel
