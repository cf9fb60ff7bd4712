// Parsing JSON text into the shared document value, and conversions to and from nlohmann::json.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::document {

// The nesting budget of a JSON text is 128: at most 127 arrays and objects open at once, the
// 128th refused with "recursion limit exceeded".
inline constexpr std::size_t kJsonMaxDepth = 127;

// Parses one JSON value; white space may surround it, anything else after it is refused with
// "trailing characters". Objects keep their members in text order, repeated keys included (the
// record reader refuses them as duplicate fields). Nesting deeper than `max_depth` fails with
// "recursion limit exceeded". Errors carry their place: `ReadError::json_text` renders
// "<message> at line L column C".
std::expected<Value, ReadError> parse_json(std::string_view text,
                                           std::size_t max_depth = kJsonMaxDepth);

// What a JSON text holds before its first syntax fault: the values parsed whole, and the
// containers the fault left open, each closed just past the fault (so that a missing member of
// theirs is placed after it); the whole value when the text parses; nothing when the fault
// comes before any value. A reader that reads a record as it parses meets the record's faults in
// this part before the syntax fault.
std::optional<Value> parse_json_prefix(std::string_view text,
                                       std::size_t max_depth = kJsonMaxDepth);
// Whether a reader that reads the record as it parses meets the record's fault (read from the
// prefix) before the text's syntax fault: at an earlier place, or at the same one (a value that
// ends where the text breaks off is read before the break is noticed).
bool record_fault_met_first(const ReadError& record, const ReadError& syntax);

// JSON object built in memory: keys in ascending byte order, a repeated key keeps its last value,
// a NaN or infinite number becomes null.
nlohmann::json to_json(const Value& value);
// JSON written straight from a record: members keep their order.
nlohmann::ordered_json to_ordered_json(const Value& value);
// Appends a JSON string holding `text`, exactly as the library's compact writer writes it
// (quotes, backslashes and control characters escaped, other characters as they are; bytes that
// are not UTF-8 as U+FFFD). Valid text is copied in runs instead of a character at a time.
void append_dumped_json_string(std::string& out, std::string_view text);
// What append_dumped_json_string(out, text) appends. The escaped forms of the long texts
// written this way lately are kept (up to 128, by their first kilobyte), in pieces of about a
// kilobyte: the pieces of the kept one that start the new text as well are copied, only the rest
// is escaped. (A turn's system prompt is written at each of its model calls, and the agent's
// next turn's differs from it mostly in its last sections.)
void append_dumped_json_string_reusing(std::string& out, std::string_view text);
// The same JSON string, from the same kept escapes, handed out shared instead of appended: a
// holder that sends it from where it lies copies none of it. A next text of the same start
// reuses it in place only once no one holds it any more (else it starts from a copy of its
// kept start).
std::shared_ptr<const std::string> dumped_json_string_reusing(std::string_view text);
// Appends `text` quoted and escaped as append_quoted_json_string writes it when it is
// well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF), checking and
// copying in one pass; false, with `out` as it was, when it is not.
bool append_json_string_if_utf8(std::string& out, std::string_view text);
// Appends a double exactly as the library's compact writer writes it (its shortest digits, ".0"
// on a whole number); JSON has no NaN or infinity, so those are written as null.
void append_dumped_json_double(std::string& out, double value);
// The indented text `to_json(value).dump(2, ' ', false, replace)` writes, with every line of it
// moved right by `margin` spaces (the first included), appended to `out` without building the
// nlohmann value.
void append_indented_json(std::string& out, const Value& value, std::size_t margin = 0);
// A JSON value as a document value (no places).
Value from_json(const nlohmann::json& json);
Value from_json(const nlohmann::ordered_json& json);

}  // namespace velmiros::document
