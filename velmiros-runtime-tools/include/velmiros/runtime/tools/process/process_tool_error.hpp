// The error of the process tools' operations: the managed children, the container checks of
// docker_exec and the patch reader. The message is the text the tool answers.
#pragma once

#include <string>
#include <utility>

namespace velmiros::runtime::tools {

// InvalidInput: an argument (image, container name, command, patch text) does not fit.
// Refused: a command holds what the sandbox blocks. NotFound: no such process of this agent.
// LimitReached: the agent runs as many processes as it may. SpawnFailed: the child could not be
// started. Io: writing to the child failed. Mismatch: a patch hunk's lines are not in the file.
enum class ProcessToolErrorKind {
  InvalidInput,
  Refused,
  NotFound,
  LimitReached,
  SpawnFailed,
  Io,
  Mismatch
};

struct ProcessToolError {
  ProcessToolErrorKind kind = ProcessToolErrorKind::InvalidInput;
  std::string message;

  static ProcessToolError of(ProcessToolErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }
  static ProcessToolError invalid_input(std::string message) {
    return {ProcessToolErrorKind::InvalidInput, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ProcessToolError&) const = default;
};

}  // namespace velmiros::runtime::tools
