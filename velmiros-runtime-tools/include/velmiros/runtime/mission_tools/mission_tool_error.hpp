// The error of the mission tools below their tool results: the caller's admission, the
// agent's memory graph opened for a call, the review tasks written into it and the checks an
// assertion's verification runs. The message is the text the tool result shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::runtime::mission {

// Refused: the caller is not admitted (no kernel, no caller, missions off) or a check's command
// is refused by the exec policy or a guard. InvalidInput: an agent id that names no graph.
// Store: the memory graph could not be opened or written. Failed: a check ran and did not pass.
// Timeout: a check ran out of time. Stopped: the call was asked to stop. Process: a check's
// program could not be started.
enum class MissionToolErrorKind { Refused, InvalidInput, Store, Failed, Timeout, Stopped, Process };

struct MissionToolError {
  MissionToolErrorKind kind = MissionToolErrorKind::Store;
  std::string message;

  static MissionToolError refused(std::string message) {
    return {MissionToolErrorKind::Refused, std::move(message)};
  }
  static MissionToolError invalid_input(std::string message) {
    return {MissionToolErrorKind::InvalidInput, std::move(message)};
  }
  static MissionToolError store(std::string message) {
    return {MissionToolErrorKind::Store, std::move(message)};
  }
  static MissionToolError failed(std::string message) {
    return {MissionToolErrorKind::Failed, std::move(message)};
  }
  static MissionToolError timeout(std::string message) {
    return {MissionToolErrorKind::Timeout, std::move(message)};
  }
  static MissionToolError stopped(std::string message) {
    return {MissionToolErrorKind::Stopped, std::move(message)};
  }
  static MissionToolError process(std::string message) {
    return {MissionToolErrorKind::Process, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const MissionToolError&) const = default;
};

template <class T>
using MissionToolResult = std::expected<T, MissionToolError>;

}  // namespace velmiros::runtime::mission
