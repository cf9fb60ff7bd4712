// The compact JSON form of a configuration section, by which the configuration reload tells
// which sections changed: equal values always give the same bytes, and any difference in any
// field gives different bytes.
//
// Every field is written, in declaration order, under its configuration key; an absent optional
// is null (an absent optional section is the bare text null); enumerations are written as their
// variant texts; no whitespace anywhere.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// A file path that is not Unicode text cannot be written as JSON.
inline constexpr std::string_view kInvalidPathInJson = "path contains invalid UTF-8 characters";

struct JsonFormError {
  std::string message;
};

// The compact text of a written value whose tables keep their declaration order.
std::expected<std::string, JsonFormError> compact_json_text(const Value& written);

// A section record, an optional section record or a list of section records.
template <typename T>
std::expected<std::string, JsonFormError> to_json_text(const T& section) {
  return compact_json_text(write_value(section, kJsonWriting));
}

}  // namespace velmiros::types
