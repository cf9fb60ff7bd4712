// How the records of the memory graph meet the document layer: the hooks through which the
// record reader finds their enumeration names and codecs, the UUID and JSON-value codecs, and
// the helpers shared by the records' own codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::document {

// A UUID is read from any of its four text forms and written hyphenated in lower case.
template <>
struct ValueCodec<velmiros::base::Uuid> {
  static std::expected<velmiros::base::Uuid, ReadError> read(const Value& v, const ReadOptions&);
  static Value write(const velmiros::base::Uuid& uuid, const WriteOptions&);
};

// Any JSON value, carried unchanged (null included).
template <>
struct ValueCodec<Value> {
  static std::expected<Value, ReadError> read(const Value& v, const ReadOptions&) { return v; }
  static Value write(const Value& v, const WriteOptions&) { return v; }
};

}  // namespace velmiros::document

namespace vesk::memory {

using velmiros::base::Uuid;
using velmiros::document::Array;
using velmiros::document::EnumEntry;
using velmiros::document::ReadError;
using velmiros::document::RecordRules;
using velmiros::document::Table;
using velmiros::document::Value;
namespace read_errors = velmiros::document::read_errors;

// Specialised per enumeration with static `name` and `entries`.
template <typename E>
struct EnumNames;
// Specialised per record with static `read` and `write`, defined in the record's source.
template <typename T>
struct Codec;

template <typename E>
requires requires {
  EnumNames<E>::entries;
}
const EnumNames<E>* velmiros_enum_traits(const E*);
template <typename T>
requires requires {
  &Codec<T>::read;
}
const Codec<T>* velmiros_value_codec(const T*);

// The payload enumerations read from their name as a string, or from an object whose one key
// is the name and whose value is null or an empty object; they are written as the name.
// Specialise to true for each such enumeration.
template <typename E>
inline constexpr bool kNameOrObjectEnum = false;
// Specialise to true for an enumeration whose object form takes only null under the name.
template <typename E>
inline constexpr bool kNameOrNullObjectOnly = false;
// Specialise to true for an enumeration of records that are only ever read from JSON text:
// a value that is neither a name nor an object is refused as the text reader refuses a value
// it cannot start to read, with "expected value".
template <typename E>
inline constexpr bool kOtherFormIsExpectedValue = false;

// The name an enumeration value was given in: the string, or the one key of the object form,
// whose value is null or, where `empty_object_is_unit`, an empty object.
std::expected<std::string, ReadError> read_enum_name(const Value& v,
                                                     bool empty_object_is_unit = true);

template <typename E>
requires kNameOrObjectEnum<E>
struct Codec<E> {
  static std::expected<E, ReadError> read(const Value& v, const velmiros::document::ReadOptions&) {
    if constexpr (kOtherFormIsExpectedValue<E>) {
      if (!v.is_string() && !v.is_table()) {
        ReadError error = read_errors::custom("expected value");
        error.position = v.begin;
        return std::unexpected(std::move(error));
      }
    }
    auto name = read_enum_name(v, !kNameOrNullObjectOnly<E>);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto e = velmiros::document::parse_written_name<E>(*name)) return *e;
    ReadError error = read_errors::unknown_variant(*name, velmiros::document::written_names<E>());
    error.position = v.begin;
    error.end_position = v.end;
    return std::unexpected(std::move(error));
  }
  static Value write(E e, const velmiros::document::WriteOptions&) {
    return Value(velmiros::document::written_name(e));
  }
};

// Every record of the graph is read from JSON text rules: keys in text order, enumerations as
// strings only.
inline constexpr velmiros::document::ReadOptions kGraphReading = velmiros::document::kTextReading;

// Reads a described record. In the positional form an array that ends before a required field
// fails naming that field's position (the count of the fields before it).
template <typename T>
std::expected<T, ReadError> read_graph_record(const Value& value) {
  if (value.is_array()) {
    const RecordRules rules = velmiros::document::record_rules<T>();
    std::size_t index = 0;
    std::size_t count = 0;
    std::size_t first_missing = SIZE_MAX;
    boost::mp11::mp_for_each<velmiros::document::RecordMembers<T>>([&](auto member) {
      if (index >= value.as_array().size() && first_missing == SIZE_MAX &&
          velmiros::document::detail::contains(rules.required, member.name)) {
        first_missing = index;
      }
      ++index;
      ++count;
    });
    if (first_missing != SIZE_MAX) {
      ReadError e = read_errors::invalid_length(
          first_missing, std::string(rules.kind) + " " +
                             std::string(velmiros::document::record_name<T>()) + " with " +
                             std::to_string(count) + (count == 1 ? " element" : " elements"));
      e.position = value.end;
      e.end_position = value.end;
      return std::unexpected(std::move(e));
    }
  }
  return velmiros::document::read_record<T>(value, kGraphReading);
}

// Reads a described record that stands inside a node's kind object, which the kind reader holds
// back before its payload is read: there an array with more elements than the record has fields
// fails once its fields have read, with the count of all its elements against the field count.
template <typename T>
std::expected<T, ReadError> read_held_back_graph_record(const Value& value) {
  constexpr std::size_t kFields = boost::mp11::mp_size<velmiros::document::RecordMembers<T>>::value;
  if (!value.is_array() || value.as_array().size() <= kFields) return read_graph_record<T>(value);
  const Array& elements = value.as_array();
  Value fields(Array(elements.begin(), elements.begin() + kFields));
  fields.begin = value.begin;
  fields.end = value.end;
  auto record = read_graph_record<T>(fields);
  if (!record) return record;
  ReadError e = read_errors::invalid_length(
      elements.size(),
      std::to_string(kFields) + (kFields == 1 ? " element in sequence" : " elements in sequence"));
  e.position = value.end;
  e.end_position = value.end;
  return std::unexpected(std::move(e));
}

// Writes a described record with absent optionals as null, then leaves out the keys that the
// record writes only when they hold something: `absent` keys when null, `empty` keys when they
// hold an empty array.
template <typename T>
Value write_graph_record(const T& record, const std::vector<std::string_view>& absent = {},
                         const std::vector<std::string_view>& empty = {}) {
  Value out = velmiros::document::write_record(record, velmiros::document::kJsonWriting);
  if (absent.empty() && empty.empty()) return out;
  Table& table = out.as_table();
  std::erase_if(table, [&](const auto& entry) {
    for (auto key : absent) {
      if (entry.first == key && entry.second.is_null()) return true;
    }
    for (auto key : empty) {
      if (entry.first == key && entry.second.is_array() && entry.second.as_array().empty())
        return true;
    }
    return false;
  });
  return out;
}

// The compact JSON text of a written value, keys in their written order.
std::string compact_text(const Value& value);
// Appends the compact text of `value` as compact_text writes it; false (with `out` in any state)
// for what only the JSON library's own path writes: text that is not well-formed UTF-8, or a
// table whose key repeats.
bool append_compact_text(std::string& out, const Value& value);
// Appends `text` quoted as compact_text writes a string; false when it is not well-formed UTF-8.
bool append_compact_string(std::string& out, std::string_view text);

// A free-form JSON value (plugin data, a trace event, frame variables, telemetry, an extension's
// payload) as the JSON value model holds it: the members of every object, at any depth, in
// byte order of their keys (members of one key keep their order), so that its text is the same
// whichever order the value was given or built in.
Value keys_in_byte_order(Value value);
// Whether every object of `value`, at any depth, lists its keys in byte order already.
bool held_in_byte_order(const Value& value);
// Appends the compact text of a free-form value with its keys in byte order, as
// append_compact_text does (and false where it is false).
bool append_free_value_text(std::string& out, const Value& value);

// The value form of a written record: every float outside the free-form JSON members
// (plugin data, trace events, frame variables, telemetry, payloads) is a 32-bit field and is
// held as the exact 64-bit widening of its value (0.7 becomes 0.699999988079071).
void widen_floats(Value& value);

}  // namespace vesk::memory
