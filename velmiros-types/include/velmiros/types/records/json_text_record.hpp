// A record read from one whole JSON text, its error worded as a streaming JSON reader words it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/types/records/json_body.hpp"
#include "velmiros/types/records/json_record_error.hpp"

namespace velmiros::types {

// Members in text order; an array with more elements than the record is "trailing characters";
// the error is the message followed by " at line L column C".
template <typename T>
std::expected<T, JsonRecordError> read_json_record_text(std::string_view text) {
  auto value = document::parse_json(text);
  if (!value) {
    // Read as it is parsed, a record's fault before the syntax fault is the one met first.
    if (auto fault = document::record_fault_before<T>(
            text, value.error(), document::kTextReading,
            [](const document::ReadError& error) { return as_json_reader_error(error); })) {
      return std::unexpected(
          JsonRecordError::data(as_json_reader_error(std::move(*fault)).json_text()));
    }
    return std::unexpected(
        JsonRecordError::syntax(as_json_reader_error(std::move(value.error())).json_text()));
  }
  auto record = document::read_value<T>(*value, document::kTextReading);
  if (!record) {
    return std::unexpected(
        JsonRecordError::data(as_json_reader_error(std::move(record.error())).json_text()));
  }
  return std::move(*record);
}

}  // namespace velmiros::types
