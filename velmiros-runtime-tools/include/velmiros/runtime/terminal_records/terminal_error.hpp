// The error of the operator terminal: its sessions, their pseudo-terminals, the agents' command
// proposals and the archived records. The message is the text a route answer or a log line shows.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmiros::runtime::operator_terminal {

// Refused: the configuration does not allow it (terminal or agent writes disabled, a limit
// reached). NotFound: no such session or proposal. Conflict: the proposal is in the wrong state
// (already executed, not approved). InvalidInput: a command or a stored record that does not
// fit. Closed: the terminal or its stream has ended. Io: a system call or a file failed.
enum class TerminalErrorKind { Refused, NotFound, Conflict, InvalidInput, Closed, Io };

struct TerminalError {
  TerminalErrorKind kind = TerminalErrorKind::Io;
  std::string message;

  static TerminalError refused(std::string message) {
    return {TerminalErrorKind::Refused, std::move(message)};
  }
  static TerminalError not_found(std::string message) {
    return {TerminalErrorKind::NotFound, std::move(message)};
  }
  static TerminalError conflict(std::string message) {
    return {TerminalErrorKind::Conflict, std::move(message)};
  }
  static TerminalError invalid_input(std::string message) {
    return {TerminalErrorKind::InvalidInput, std::move(message)};
  }
  static TerminalError closed(std::string message) {
    return {TerminalErrorKind::Closed, std::move(message)};
  }
  static TerminalError io(std::string message) {
    return {TerminalErrorKind::Io, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const TerminalError&) const = default;
};

template <class T>
using TerminalResult = std::expected<T, TerminalError>;

}  // namespace velmiros::runtime::operator_terminal
