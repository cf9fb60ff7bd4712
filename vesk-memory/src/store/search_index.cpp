// Merges of the nodes' full-text index run when the store has time to spare.
#include <sqlite3.h>

#include <fmt/format.h>

#include "store/store_rows.hpp"
#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

StoreResult<bool> GraphMemoryStore::merge_search_index(int pages) {
  if (db_.in_transaction()) return std::unexpected(StoreError::conflict("a transaction is open"));
  // The merge rewrites only the index's own tables: what the reads keep of node rows stays.
  const store_rows::AccountedWrite accounted(*this);
  if (auto r = db_.begin_immediate(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  const auto before = sqlite3_total_changes64(db_.handle());
  const std::string merge = fmt::format(
      "INSERT INTO vesk_nodes_fts(vesk_nodes_fts, rank) VALUES('merge', {})", std::max(pages, 1));
  if (auto r = db_.exec(merge); !r) {
    (void)db_.exec("ROLLBACK");  // the step's error is the one told
    return std::unexpected(StoreError::sqlite(r.error()));
  }
  // A step that found nothing to merge changes one row at most (the index's structure record).
  const bool merged = sqlite3_total_changes64(db_.handle()) - before >= 2;
  if (auto r = db_.exec("COMMIT"); !r) {
    (void)db_.exec("ROLLBACK");  // the step's error is the one told
    return std::unexpected(StoreError::sqlite(r.error()));
  }
  return merged;
}

}  // namespace vesk::memory
