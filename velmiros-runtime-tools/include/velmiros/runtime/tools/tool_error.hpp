// The error of the tools' own checks and readers below a tool's answer (a schedule text, a
// repository name, canvas HTML, a file read, a peer's configuration). The message is the text
// the tool answers; a tool's handler passes it on as its error result.
#pragma once

#include <string>
#include <utility>

namespace velmiros::runtime::tools {

// InvalidInput: an argument or a stored setting does not fit. NotFound: the file or setting
// named is not there. TooLarge: over the limit the check allows. Refused: the content holds
// what the check forbids. Io: a file could not be read. Peer: a peer's address or answer does
// not fit.
enum class ToolErrorKind { InvalidInput, NotFound, TooLarge, Refused, Io, Peer };

struct ToolError {
  ToolErrorKind kind = ToolErrorKind::InvalidInput;
  std::string message;

  static ToolError of(ToolErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }
  static ToolError invalid_input(std::string message) {
    return {ToolErrorKind::InvalidInput, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ToolError&) const = default;
};

}  // namespace velmiros::runtime::tools
