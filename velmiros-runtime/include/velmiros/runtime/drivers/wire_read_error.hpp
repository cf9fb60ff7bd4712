// The error of reading a wire record: a provider's reply, a native-inference peer's record, a
// coding-agent CLI's output line or a plan from the model. Its message is the reader's text,
// with its place when the record was read from text; a driver wraps it into its `LlmError`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velmiros::runtime {

// Syntax: the text is not JSON. Shape: the JSON is not the record (a member missing, of the
// wrong type or an unknown variant).
enum class WireReadErrorKind { Syntax, Shape };

struct WireReadError {
  WireReadErrorKind kind = WireReadErrorKind::Shape;
  std::string message;

  static WireReadError syntax(std::string message) {
    return {WireReadErrorKind::Syntax, std::move(message)};
  }
  static WireReadError shape(std::string message) {
    return {WireReadErrorKind::Shape, std::move(message)};
  }

  // The same error, its message led by the member of an enclosing record it lies in
  // ("output: ...").
  WireReadError in_member(std::string_view member) && {
    message = std::string(member) + ": " + message;
    return std::move(*this);
  }

  const std::string& text() const { return message; }
  bool operator==(const WireReadError&) const = default;
};

}  // namespace velmiros::runtime
