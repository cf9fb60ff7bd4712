// Reading a JSON request body into a record the way the HTTP API's JSON extractor does, before
// a route's handler runs: the content type is checked first, then the text is parsed, then the
// record is read. A body that cannot be read never reaches the handler; it is refused with a
// status and a text of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

struct JsonBodyRejection {
  std::uint16_t status = 400;
  std::string text;
  bool operator==(const JsonBodyRejection&) const = default;
};

// `application/json`, or another `application` media type whose subtype ends in "+json";
// parameters such as a charset are allowed.
bool is_json_content_type(std::string_view content_type);

// A read error of a record read from JSON text, as a streaming JSON reader reports it: an
// array with more elements than its record has fields is text that goes on after the record,
// refused with "trailing characters" at the first element too many.
ReadError as_json_reader_error(ReadError error);

// 415: no JSON content type.
JsonBodyRejection json_content_type_rejection();
// 400: the text is no well-formed JSON value.
JsonBodyRejection json_syntax_rejection(const ReadError& error);
// 422 for well-formed JSON that does not fit the record; 400 for an over-long array.
JsonBodyRejection json_data_rejection(ReadError error);

template <typename T>
std::expected<T, JsonBodyRejection> read_json_body(std::optional<std::string_view> content_type,
                                                   std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(json_content_type_rejection());
  }
  // The JSON reader's own budget: at most 127 levels open, the 128th refused.
  auto doc = parse_json(body);
  if (!doc) {
    // Read as it is parsed, a record's fault before the syntax fault is the one met first.
    if (auto fault = document::record_fault_before<T>(
            body, doc.error(), kTextReading,
            [](const ReadError& error) { return as_json_reader_error(error); })) {
      return std::unexpected(json_data_rejection(std::move(*fault)));
    }
    return std::unexpected(json_syntax_rejection(doc.error()));
  }
  auto record = read_value<T>(*doc, kTextReading);
  if (!record) return std::unexpected(json_data_rejection(std::move(record.error())));
  return std::move(*record);
}

}  // namespace velmiros::types
