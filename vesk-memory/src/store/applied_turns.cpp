// The marks of journalled turns whose writes a graph already holds.
#include "vesk/memory/applied_turns.hpp"

#include "store/store_rows.hpp"
#include "velmiros/base/time.hpp"

namespace vesk::memory {

namespace {

// Made at the first mark: files without journalled turns never get it.
constexpr std::string_view kTable =
    "CREATE TABLE IF NOT EXISTS vesk_applied_turns ( journal_id TEXT PRIMARY KEY, applied_at "
    "INTEGER NOT NULL )";

}  // namespace

StoreResult<bool> turn_writes_applied(GraphMemoryStore& store, std::string_view id) {
  auto& db = store.database();
  auto table = db.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vesk_applied_turns'");
  if (!table) return std::unexpected(StoreError::sqlite(table.error()));
  auto exists = table->step();
  if (!exists) return std::unexpected(StoreError::sqlite(exists.error()));
  if (!*exists) return false;
  auto found = db.prepare("SELECT 1 FROM vesk_applied_turns WHERE journal_id = ?1");
  if (!found) return std::unexpected(StoreError::sqlite(found.error()));
  if (auto bound = found->bind_text(1, id); !bound) {
    return std::unexpected(StoreError::sqlite(bound.error()));
  }
  auto row = found->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  return *row;
}

StoreResult<void> mark_turn_writes_applied(GraphMemoryStore& store, std::string_view id) {
  auto& db = store.database();
  // The marks are no node rows.
  const store_rows::AccountedWrite accounted(store);
  auto insert = [&]() -> StoreResult<void> {
    auto statement = db.prepare(
        "INSERT OR REPLACE INTO vesk_applied_turns (journal_id, applied_at) VALUES (?1, ?2)");
    if (!statement) return std::unexpected(StoreError::sqlite(statement.error()));
    if (auto bound = statement->bind_text(1, id); !bound) {
      return std::unexpected(StoreError::sqlite(bound.error()));
    }
    if (auto bound = statement->bind_int64(2, velmiros::base::now_unix_seconds()); !bound) {
      return std::unexpected(StoreError::sqlite(bound.error()));
    }
    if (auto ran = statement->run(); !ran) return std::unexpected(StoreError::sqlite(ran.error()));
    return {};
  };
  // The first mark of the file makes the table (a later one whose table went with a rolled-back
  // transaction makes it again); the others neither compile nor make it.
  if (!insert()) {
    if (auto made = db.exec(kTable); !made)
      return std::unexpected(StoreError::sqlite(made.error()));
    VELMIROS_TRY_STATUS(insert());
  }
  const auto newest = db.last_insert_rowid();
  // The marks of the newest thousand rowids are kept. The rowids are SQLite's own, from 1 up: while
  // the newest is within the first thousand, no mark is older than those.
  constexpr std::int64_t kKeptMarks = 1000;
  if (newest <= kKeptMarks) return {};
  auto prune = db.prepare("DELETE FROM vesk_applied_turns WHERE rowid <= ?1");
  if (!prune) return std::unexpected(StoreError::sqlite(prune.error()));
  if (auto bound = prune->bind_int64(1, newest - kKeptMarks); !bound) {
    return std::unexpected(StoreError::sqlite(bound.error()));
  }
  if (auto ran = prune->run(); !ran) return std::unexpected(StoreError::sqlite(ran.error()));
  return {};
}

}  // namespace vesk::memory
