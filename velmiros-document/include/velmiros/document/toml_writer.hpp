// Writing a document value as TOML text in one fixed layout.
//
// The root table's plain values come first, one `key = value` line each in table order; every
// value that is a table, or a non-empty array whose elements are all tables, opens a sub-table
// instead ([a.b] or one [[a.b]] per element). Sub-tables follow their parent depth first, in
// table order. A table whose body is empty but which has sub-tables is not written (its path
// shows in its sub-tables' headers); an empty table without sub-tables is its header alone. One
// empty line stands between two tables, and the text ends with a line feed.
//
// Strings take the first of these forms that can hold them: basic ("..."), literal ('...'),
// multi-line basic, multi-line literal, and basic with escapes. Keys are bare when they are
// letters, digits, `-` and `_` only, and quoted otherwise. Floats are written in their shortest
// form without an exponent ("0.7", "2.0", "nan", "inf").
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "velmiros/document/value.hpp"

namespace velmiros::document {

struct TomlLayout {
  // Arrays of two or more elements are written one element a line, indented by four spaces and
  // followed by a comma; otherwise every array stays on its line ["a", "b"].
  bool multiline_arrays = false;
};

// Why a value could not be written: its root is no table, or it holds a value TOML cannot hold.
enum class TomlWriteErrorKind { NotATable, Unrepresentable };

struct TomlWriteError {
  TomlWriteErrorKind kind = TomlWriteErrorKind::Unrepresentable;
  std::string message;

  static TomlWriteError not_a_table(std::string message) {
    return {TomlWriteErrorKind::NotATable, std::move(message)};
  }
  static TomlWriteError unrepresentable(std::string message) {
    return {TomlWriteErrorKind::Unrepresentable, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const TomlWriteError&) const = default;
};

// Fails, and writes nothing, on a value TOML cannot hold: a null ("unsupported unit type"), an
// integer above the signed 64-bit range, or a text or key that is not valid UTF-8.
// A non-empty array whose every element is a table: written as an array of tables.
bool is_table_array(const Value& v);

std::expected<std::string, TomlWriteError> write_toml_text(const Value& root,
                                                           TomlLayout layout = {});

// A text as a TOML string, and a key as a TOML key, in the forms described above.
std::string toml_string(std::string_view text);
std::string toml_key(std::string_view key);

}  // namespace velmiros::document
