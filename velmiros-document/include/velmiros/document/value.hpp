// A parsed document value, shared by the TOML and JSON readers.
//
// Both text formats are parsed into this one tree so that every record is read by the same
// code (record_reader.hpp). Tables keep their entries in the order of the text and keep
// repeated keys, so that the record reader can refuse a key given twice; each value remembers
// where it stood in the text so that errors can point at it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmiros::document {

// A place in a text, 1-based. Line 0 means "no place known" (a value built in memory).
struct SourcePos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

// A TOML date, time or date-time, kept as its TOML text (for example 1979-05-27T07:32:00Z).
struct DateTimeText {
  std::string text;
  bool operator==(const DateTimeText&) const = default;
};

class Value;
using Array = std::vector<Value>;
using TableEntry = std::pair<std::string, Value>;
using Table = std::vector<TableEntry>;

class Value {
 public:
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, DateTime, Array, Table };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(std::int64_t i) : data_(i) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  // Unsigned numbers that fit a signed 64-bit integer are stored as integers; only larger ones
  // keep the unsigned kind (JSON can hold them, TOML cannot).
  static Value from_unsigned(std::uint64_t u);
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(DateTimeText d) : data_(std::move(d)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Table t) : data_(std::move(t)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_table() const { return kind() == Kind::Table; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const DateTimeText& as_datetime() const { return std::get<DateTimeText>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Table& as_table() const { return std::get<Table>(data_); }
  Table& as_table() { return std::get<Table>(data_); }

  // The last entry with this key, or null when there is none.
  const Value* find(std::string_view key) const;

  // Table entries in ascending byte order of their keys (stable for repeated keys).
  std::vector<const TableEntry*> sorted_entries() const;

  // Where the value begins and ends in its text (the end is the position of its last character).
  SourcePos begin;
  SourcePos end;
  // Of a member of an object read from JSON text: where its key ends (its closing quote). A
  // reader that refuses a key given twice stops there, before the second value is read.
  SourcePos key_end;

  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, DateTimeText,
               Array, Table>
      data_;
};

// How a value is named in an "invalid type" or "invalid value" message:
// boolean `true`, integer `5`, floating point `1.5`, string "abc", sequence, map, unit value.
// A date-time is named as the string of its text.
std::string describe_found(const Value& value);

// The shortest decimal text that reads back to the same double, always with a fractional part
// or an exponent (2.0 stays "2.0"); NaN and infinities become "NaN", "inf" and "-inf".
std::string format_float(double d);

// A JSON string literal with JSON escapes, quotes included.
std::string quote_json_string(std::string_view text);
// The same text appended to `out`; bytes of 0x20 and above are copied in runs.
void append_quoted_json_string(std::string& out, std::string_view text);

// Compact JSON text of a value: no spaces, table keys in ascending byte order, a date-time as
// a JSON string, NaN and infinities as null.
std::string to_compact_json(const Value& value);

}  // namespace velmiros::document
