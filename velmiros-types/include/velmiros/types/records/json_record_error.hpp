// The error of reading a record from JSON: a request body, a stored file of our own, a provider's
// reply or a peer's record. The message is the reader's text, with its place when the record was
// read from text; a caller that must word it otherwise wraps it into its own error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velmiros::types {

// Why a text did not read as the record. Syntax: it is no well-formed JSON value. Data: it is
// JSON that does not fit the record (a member missing, of the wrong type or an unknown variant,
// or an array with more elements than the record included).
enum class JsonRecordErrorKind { Syntax, Data };

struct JsonRecordError {
  JsonRecordErrorKind kind = JsonRecordErrorKind::Data;
  std::string message;

  static JsonRecordError syntax(std::string message) {
    return {JsonRecordErrorKind::Syntax, std::move(message)};
  }
  static JsonRecordError data(std::string message) {
    return {JsonRecordErrorKind::Data, std::move(message)};
  }

  // The same error, its message led by the member of an enclosing record it lies in
  // ("output: ...").
  JsonRecordError in_member(std::string_view member) && {
    message = std::string(member) + ": " + message;
    return std::move(*this);
  }

  const std::string& text() const { return message; }
  bool operator==(const JsonRecordError&) const = default;
};

}  // namespace velmiros::types
