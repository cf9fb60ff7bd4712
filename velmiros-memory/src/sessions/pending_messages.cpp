// Pending user messages on `pending_user_messages` (see pending_messages.hpp).
#include "velmiros/memory/sessions/pending_messages.hpp"

#include <optional>
#include <string>
#include <vector>

#include "session_tail.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"

namespace velmiros::memory {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::session");
  return instance;
}

struct PendingRow {
  // The table's rowid, which is the key the closing DELETE uses and the value save_session keeps
  // as the holder's pending_row.
  std::int64_t row = 0;
  std::string session_id;
  std::string message;  // one encoded message, as it stands among a blob's elements
  std::string created_at;
};

// Collects the rows before any is folded, so the SELECT is finished by the time fold_one deletes
// from the same table. With `only` set, a rowid that no longer exists gives an empty vector, not
// an error. Otherwise rowid order decides how several messages for one session line up.
MemoryResult<std::vector<PendingRow>> pending_rows(base::Database& db,
                                                   std::optional<std::int64_t> only) {
  auto statement = only ? prepare_bound(db,
                                        "SELECT rowid, session_id, message, created_at FROM "
                                        "pending_user_messages WHERE rowid = ?1",
                                        {*only})
                        : prepare_bound(db,
                                        "SELECT rowid, session_id, message, created_at FROM "
                                        "pending_user_messages ORDER BY rowid");
  if (!statement) return std::unexpected(statement.error());
  std::vector<PendingRow> rows;
  while (true) {
    VELMIROS_TRY(bool found, next_row(*statement));
    if (!found) break;
    // The message is copied because SQLite's column bytes last only until the statement steps
    // again.
    rows.push_back(PendingRow{statement->column_int64(0), statement->column_text(1),
                              std::string(statement->column_blob_view(2)),
                              statement->column_text(3)});
  }
  return rows;
}

// Appends the row's message to its session; false when there is no readable session to take it.
MemoryResult<bool> fold_one(base::Database& db, const PendingRow& pending) {
  // Owns its bytes, since the row's parts point into the statement, which ends with the block
  // below, before the UPDATE runs.
  std::optional<std::string> blob;
  {
    VELMIROS_TRY(auto current, prepare_bound(db, "SELECT messages FROM sessions WHERE id = ?1",
                                             {pending.session_id}));
    VELMIROS_TRY(bool found, next_row(current));
    // A missing row or a cell that is not a blob leaves `blob` unset, and so does a blob that does
    // not split.
    if (found && current.column_type(0) == base::ColumnType::Blob) {
      VELMIROS_TRY(auto tail, read_session_tail(db, pending.session_id));
      if (const auto parts = split_messages_blob(current.column_blob_view(0))) {
        // The row's messages, the tail's (unless they would be too many for one blob) and the
        // kept one, written into the new blob at once.
        const bool with_tail = tail.rows > 0 && parts->count + tail.count <= UINT32_MAX;
        const auto count = static_cast<std::uint32_t>(parts->count + (with_tail ? tail.count : 0));
        const std::string_view tail_elements = with_tail ? tail.elements : std::string_view();
        // Joining with no elements gives just the array header. With 3 messages in the row and 2
        // in the tail, count is 5 and the header announces 6, matching the elements appended
        // below.
        blob = join_messages_blob(count + 1, {});
        blob->reserve(blob->size() + parts->elements.size() + tail_elements.size() +
                      pending.message.size());
        blob->append(parts->elements);
        blob->append(tail_elements);
        blob->append(pending.message);
      }
    }
  }
  if (blob) {
    // updated_at takes the time the message was kept, not the time of folding. Going through
    // write_session_rows moves the session's write counts, so an earlier save mark stops matching.
    VELMIROS_TRY_STATUS(write_session_rows(
        db, pending.session_id, "UPDATE sessions SET messages = ?1, updated_at = ?2 WHERE id = ?3",
        {Blob{*blob}, pending.created_at, pending.session_id}));
    // The row now holds the tail's messages, so leaving the tail rows would make readers append
    // them a second time.
    VELMIROS_TRY_STATUS(
        write_session_rows(db, pending.session_id, kDeleteSessionTail, {pending.session_id}));
  }
  // Runs whether or not the message was folded, so a false result means the message is discarded,
  // not retried.
  VELMIROS_TRY_STATUS(
      execute(db, "DELETE FROM pending_user_messages WHERE rowid = ?1", {pending.row}));
  return blob.has_value();
}

// One transaction spans the read, the folds and the deletes, so a message joins its session and
// leaves the pending table in the same commit.
MemoryResult<std::size_t> fold_on(base::Database& db, std::optional<std::int64_t> only) {
  auto transaction = base::Transaction::begin(db);
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  VELMIROS_TRY(auto rows, pending_rows(db, only));
  std::size_t folded = 0;
  for (const auto& pending : rows) {
    VELMIROS_TRY(bool kept, fold_one(db, pending));
    if (kept) {
      ++folded;
    } else {
      logger().warn("Dropped a user message kept for a session that is gone or unreadable",
                    {{"session_id", pending.session_id}});
    }
  }
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return folded;
}

}  // namespace

MemoryResult<void> create_pending_messages(base::Database& db) {
  if (auto made = db.exec(
          "CREATE TABLE IF NOT EXISTS pending_user_messages ( session_id TEXT NOT NULL, agent_id "
          "TEXT NOT NULL, message BLOB NOT NULL, created_at TEXT NOT NULL )");
      !made) {
    return std::unexpected(sqlite_failure(made.error()));
  }
  return {};
}

MemoryResult<std::size_t> fold_pending_messages(base::Database& db) {
  return fold_on(db, std::nullopt);
}

MemoryResult<void> fold_pending_message(ConnectionPool& pool, std::int64_t row) {
  VELMIROS_TRY(auto connection, checkout_writer(pool));
  // The count is dropped: a row already removed by a later save folds nothing and still succeeds.
  VELMIROS_TRY_STATUS(fold_on(connection.db(), row));
  return {};
}

}  // namespace velmiros::memory
