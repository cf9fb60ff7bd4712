// Display texts of the memory stores' errors.
#include "velmiros/memory/memory_error.hpp"

#include "velmiros/base/sqlite/sqlite.hpp"

namespace velmiros::memory {

// Puts a prefix for the error's kind before its message; a value outside the listed kinds gives
// the message alone.
std::string MemoryError::text() const {
  switch (kind) {
    case MemoryErrorKind::Internal:
      return "Internal error: " + message;
    case MemoryErrorKind::Memory:
      return "Memory error: " + message;
    case MemoryErrorKind::Serialization:
      return "Serialization error: " + message;
  }
  return message;
}

// Only the text of the SQLite error is carried over.
MemoryError sqlite_failure(const base::SqliteError& error) {
  return MemoryError::memory(error.text());
}

}  // namespace velmiros::memory
