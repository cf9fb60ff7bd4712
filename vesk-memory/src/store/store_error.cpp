// The graph store's error record: SQLite's errors told apart by their result code.
#include "vesk/memory/store_error.hpp"

#include "velmiros/base/sqlite/sqlite.hpp"

namespace vesk::memory {

StoreError StoreError::sqlite(const velmiros::base::SqliteError& error) {
  StoreErrorKind kind = StoreErrorKind::Sqlite;
  if (error.is_busy()) {
    kind = StoreErrorKind::Busy;
  } else if (error.is_constraint()) {
    kind = StoreErrorKind::Constraint;
  }
  return {kind, error.text()};
}

}  // namespace vesk::memory
