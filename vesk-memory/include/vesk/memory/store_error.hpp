// The error of the graph store: what failed, as a kind a caller decides by, and the text a log
// line, a tool result or a route's answer shows (SQLite's own message, the JSON reader's with its
// place, or the store's own sentence).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::base {
struct SqliteError;
}

namespace vesk::memory {

// Sqlite: SQLite refused a statement or the file. Busy: another connection held the file past
// the busy time-out (SQLite's busy or locked). Constraint: a constraint (unique, foreign key)
// refused a write. InvalidRow: a stored row does not read back as what it holds (a payload's
// JSON, a column's class, an id's text, a row gone during a read). InvalidNode: a node or row
// given to be stored that cannot be (a number that is not finite). InvalidInput: an argument
// that names nothing the store can take. NotFound: a node the operation needs has no row.
// Conflict: the connection's state refuses the operation (a transaction is open). Io: a file or
// folder beside the database could not be made or removed.
enum class StoreErrorKind : std::uint8_t {
  Sqlite,
  Busy,
  Constraint,
  InvalidRow,
  InvalidNode,
  InvalidInput,
  NotFound,
  Conflict,
  Io,
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Sqlite;
  std::string message;

  // SQLite's error as its kind (busy, constraint, or any other) with SQLite's own text.
  static StoreError sqlite(const velmiros::base::SqliteError& error);
  static StoreError busy(std::string message) { return {StoreErrorKind::Busy, std::move(message)}; }
  static StoreError invalid_row(std::string message) {
    return {StoreErrorKind::InvalidRow, std::move(message)};
  }
  static StoreError invalid_node(std::string message) {
    return {StoreErrorKind::InvalidNode, std::move(message)};
  }
  static StoreError invalid_input(std::string message) {
    return {StoreErrorKind::InvalidInput, std::move(message)};
  }
  static StoreError not_found(std::string message) {
    return {StoreErrorKind::NotFound, std::move(message)};
  }
  static StoreError conflict(std::string message) {
    return {StoreErrorKind::Conflict, std::move(message)};
  }
  static StoreError io(std::string message) { return {StoreErrorKind::Io, std::move(message)}; }

  // The same error with `context` before its text ("open graph db: ..."); the kind stays.
  StoreError in_context(std::string_view context) && {
    message.insert(0, context);
    return std::move(*this);
  }
  StoreError in_context(std::string_view context) const& {
    return StoreError(*this).in_context(context);
  }

  const std::string& text() const { return message; }
  bool operator==(const StoreError&) const = default;
};

}  // namespace vesk::memory
