// The error of reading a trigger pattern from its JSON form.
#pragma once

#include <string>
#include <utility>

namespace velmiros::kernel {

// UnknownVariant: the tag names no kind of pattern. MissingField: a kind's required field is
// absent. InvalidType, InvalidValue: a value is of the wrong type, or of the right type but not
// a value the field takes.
enum class TriggerPatternErrorKind { UnknownVariant, MissingField, InvalidType, InvalidValue };

struct TriggerPatternError {
  TriggerPatternErrorKind kind = TriggerPatternErrorKind::InvalidType;
  std::string message;

  static TriggerPatternError of(TriggerPatternErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const TriggerPatternError&) const = default;
};

}  // namespace velmiros::kernel
