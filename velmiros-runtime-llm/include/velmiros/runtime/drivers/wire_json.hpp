// What the provider wire records share: reading a reply body with the record reader, trying
// the alternatives of a one-of record that carries no tag, and writing 32-bit floats.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/json_text_record.hpp"

namespace velmiros::runtime {

// Reads one JSON value (white space around it allowed) as T. Unknown keys are skipped; a
// duplicate or missing key or a value of the wrong type fails the whole read, and an array with
// more elements than its record is text after the record ("trailing characters"). The error is
// the reader's message followed by " at line L column C".
template <class T>
std::expected<T, types::JsonRecordError> read_wire_record(std::string_view body) {
  return types::read_json_record_text<T>(body);
}

// Reads T from a JSON value built in memory: members in ascending byte order of their keys, an
// over-long array refused as "invalid length <n>, expected fewer elements in array", no place in
// the error.
template <class T>
std::expected<T, types::JsonRecordError> read_wire_value(const document::Value& value) {
  constexpr document::ReadOptions kValueReading{document::KeyOrder::Sorted,
                                                document::EnumForm::Named};
  auto record = document::read_value<T>(value, kValueReading);
  if (!record) {
    return std::unexpected(types::JsonRecordError::data(std::move(record.error().message)));
  }
  return std::move(*record);
}

// Tries the alternatives in order and keeps the first that reads; the failed trials' errors
// are dropped. Only an object can be an alternative (no positional form). When none reads:
// "data did not match any variant of untagged enum <name>".
template <class Variant, class... Alternatives>
std::expected<Variant, document::ReadError> read_untagged(const document::Value& value,
                                                          const document::ReadOptions& options,
                                                          std::string_view enum_name) {
  std::optional<Variant> found;
  auto attempt = [&]<class Alternative>() {
    if (found || !value.is_table()) return;
    if (auto read = document::read_record<Alternative>(value, options))
      found.emplace(std::move(*read));
  };
  (attempt.template operator()<Alternatives>(), ...);
  if (found) return std::move(*found);
  document::ReadError error = document::read_errors::custom(
      "data did not match any variant of untagged enum " + std::string(enum_name));
  error.position = value.end;
  error.end_position = value.end;
  return std::unexpected(std::move(error));
}

// Reads one untagged part from its JSON text: a syntax error carries its place, a part that
// matches no alternative only the "data did not match" text.
template <class Part>
std::expected<Part, types::JsonRecordError> read_part_text(std::string_view text) {
  auto value = document::parse_json(text);
  if (!value) return std::unexpected(types::JsonRecordError::syntax(value.error().json_text()));
  auto part = document::read_value<Part>(*value, document::kTextReading);
  if (!part) return std::unexpected(types::JsonRecordError::data(std::move(part.error().message)));
  return std::move(*part);
}

// Appends the compact text of `value`, byte for byte what `compact_json` gives.
template <class Json>
void append_compact_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ',';
        document::append_dumped_json_string(out, it.key());
        out += ':';
        append_compact_json(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ',';
        append_compact_json(out, *it);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      document::append_dumped_json_string(out, value.template get_ref<const std::string&>());
      return;
    default:
      // Numbers, literals and the rest hold no text: the library writes them itself.
      out += value.dump();
      return;
  }
}

// Appends each member of the object `value` as `,"key":<compact text>`: members written after
// others of their object that were written another way.
template <class Json>
void append_compact_members(std::string& out, const Json& value) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    out += ',';
    document::append_dumped_json_string(out, it.key());
    out += ':';
    append_compact_json(out, it.value());
  }
}

// Compact JSON text. A string that is not valid UTF-8 is written with U+FFFD in place of its
// bad bytes instead of failing.
template <class Json>
std::string compact_json(const Json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

// One JSON value of a streamed event, read with the depth limit of every JSON reader; nullopt
// when it does not read.
std::optional<nlohmann::json> parse_event_json(std::string_view text);

// The member `key` of a JSON object when it is a non-negative whole number; nullopt for a
// missing member, another kind of value or a negative one.
std::optional<std::uint64_t> json_count(const nlohmann::json& object, std::string_view key);

// A 32-bit float as a JSON number written in its shortest form (0.7f as 0.7); a value that is
// not finite becomes null.
nlohmann::ordered_json wire_float(float value);

}  // namespace velmiros::runtime
