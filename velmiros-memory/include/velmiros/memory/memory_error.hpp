// The error record of the memory stores. Three kinds: a store that could not get a connection
// or whose background work failed (Internal), a failed SQLite statement or an unreadable stored
// value (Memory), and a value that could not be encoded or decoded (Serialization).
#pragma once

#include <expected>
#include <string>

namespace velmiros::base {
struct SqliteError;
}

namespace velmiros::memory {

enum class MemoryErrorKind { Internal, Memory, Serialization };

struct MemoryError {
  MemoryErrorKind kind = MemoryErrorKind::Memory;
  std::string message;

  static MemoryError internal(std::string message) {
    return {MemoryErrorKind::Internal, std::move(message)};
  }
  static MemoryError memory(std::string message) {
    return {MemoryErrorKind::Memory, std::move(message)};
  }
  static MemoryError serialization(std::string message) {
    return {MemoryErrorKind::Serialization, std::move(message)};
  }

  // "Internal error: ...", "Memory error: ..." or "Serialization error: ...".
  std::string text() const;
  bool operator==(const MemoryError&) const = default;
};

template <class T>
using MemoryResult = std::expected<T, MemoryError>;

// A failed SQLite call, with SQLite's own text.
MemoryError sqlite_failure(const base::SqliteError& error);

}  // namespace velmiros::memory
