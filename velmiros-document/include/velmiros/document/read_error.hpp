// The one error of every record reader: a single-line message, the key path that leads to the
// faulty value, and (for values read from text) the place in the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/document/value.hpp"

namespace velmiros::document {

struct ReadError {
  // What went wrong, for callers that treat some faults apart (a secret's redaction, an array
  // form's element index); the message says it for people.
  enum class Kind {
    Other,
    InvalidType,
    InvalidValue,
    MissingField,
    DuplicateField,
    InvalidLength,
    // An array form held more elements than the record has fields.
    TooManyElements,
    UnknownVariant,
  };

  std::string message;
  // Keys from the outermost table inwards; empty when the fault lies in the root itself.
  std::vector<std::string> key_path;
  // Where the faulty value stands in its text; unknown for values built in memory.
  SourcePos position;
  // Where the faulty value ends; JSON-text errors point there, as a streaming reader would.
  SourcePos end_position;
  // The whole text the value was read from, when the error should quote its line.
  std::shared_ptr<const std::string> source;
  // The faulty value is a secret: its line is never quoted, whatever the source.
  bool secret_value = false;
  Kind kind = Kind::Other;

  // The configuration form: the message, a line break, then "in `a.b.c`" and a line break
  // when the key path is not empty.
  std::string config_text() const;
  // The JSON-text form: the message followed by " at line L column C" when the place is known.
  std::string json_text() const;
  // The TOML-text form: a heading with line and column, the offending line with a marker
  // under the value, then the message (and the key path when there is one).
  std::string toml_text() const;

  // The key path joined by "." ("" when empty).
  std::string dotted_path() const;

  // Puts a key in front of the key path, as an enclosing reader does.
  ReadError& in_key(std::string key) {
    key_path.insert(key_path.begin(), std::move(key));
    return *this;
  }
};

// The fixed message pieces, built in one place.
namespace read_errors {

ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(std::size_t count, std::string_view expected);
// "invalid length N, expected fewer elements in array".
ReadError too_many_elements(std::size_t count);
// "invalid type: unit variant, expected <what>", for a bare variant name where data must follow.
ReadError unit_variant(std::string_view expected);
// "unknown variant `x`, expected " + the names: `a`; `a` or `b`; one of `a`, `b`, `c`.
ReadError unknown_variant(std::string_view text, const std::vector<std::string_view>& names);
// The same with "one of" before the names however many there are.
ReadError unknown_variant_of_list(std::string_view text,
                                  const std::vector<std::string_view>& names);
ReadError custom(std::string message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);

}  // namespace read_errors

}  // namespace velmiros::document
