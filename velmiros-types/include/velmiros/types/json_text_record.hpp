// A record read from one whole JSON text, its error worded as a streaming JSON reader words it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmiros/types/json_body.hpp"

namespace velmiros::types {

// Members in text order; an array with more elements than the record is "trailing characters";
// the error is the message followed by " at line L column C".
template <typename T>
std::expected<T, std::string> read_json_record_text(std::string_view text) {
  auto record = read_json_text<T>(text, kTextReading);
  if (!record) return std::unexpected(as_json_reader_error(std::move(record.error())).json_text());
  return std::move(*record);
}

}  // namespace velmiros::types
