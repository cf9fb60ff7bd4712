// The graph-turn journal's table: entries written in a turn's transaction, the ids of finished
// entries gathered in memory and removed in one statement, and the redo list of a start.
#include "velmiros/memory/turn_writes/graph_turn_journal.hpp"

#include <mutex>
#include <utility>

#include "velmiros/base/time.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"

namespace velmiros::memory {
namespace {

// Entries whose writes are done, by the pool they were journalled on; taken by the next
// journal write. Bounded: an entry not removed is only done again (and skipped by the graph's
// mark) at the next start.
struct DoneEntries {
  std::mutex mutex;
  std::vector<std::pair<const ConnectionPool*, std::string>> ids;
};

DoneEntries& done_entries() {
  static auto* done = new DoneEntries;
  return *done;
}

constexpr std::size_t kMaxDoneEntries = 4096;

std::vector<std::string> take_done(const ConnectionPool& pool) {
  auto& done = done_entries();
  std::vector<std::string> taken;
  std::lock_guard lock(done.mutex);
  std::erase_if(done.ids, [&](auto& entry) {
    if (entry.first != &pool) return false;
    taken.push_back(std::move(entry.second));
    return true;
  });
  return taken;
}

void give_back(const ConnectionPool& pool, std::vector<std::string> ids) {
  auto& done = done_entries();
  std::lock_guard lock(done.mutex);
  for (auto& id : ids) {
    if (done.ids.size() >= kMaxDoneEntries) break;
    done.ids.emplace_back(&pool, std::move(id));
  }
}

MemoryResult<void> remove_on(base::Database& db, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    VELMIROS_TRY_STATUS(execute(db, "DELETE FROM graph_turn_journal WHERE id = ?1", {id}));
  }
  return {};
}

}  // namespace

MemoryResult<void> create_graph_turn_journal(base::Database& db) {
  if (auto made = db.exec(
          "CREATE TABLE IF NOT EXISTS graph_turn_journal ( id TEXT PRIMARY KEY, agent_id TEXT "
          "NOT NULL, created_at INTEGER NOT NULL, payload TEXT NOT NULL )");
      !made) {
    return std::unexpected(sqlite_failure(made.error()));
  }
  return {};
}

MemoryResult<void> journal_graph_turn(ConnectionPool& pool, const GraphTurnJournalEntry& entry) {
  VELMIROS_TRY(auto connection, checkout(pool));
  auto done = take_done(pool);
  // Removed with this write: a transaction rolled back gives them back for the next one only if
  // it failed here; one rolled back later leaves them to the next start, which skips them.
  if (auto removed = remove_on(connection.db(), done); !removed) {
    give_back(pool, std::move(done));
    return removed;
  }
  if (auto stored = execute(connection.db(),
                            "INSERT INTO graph_turn_journal (id, agent_id, created_at, payload) "
                            "VALUES (?1, ?2, ?3, ?4)",
                            {entry.id, entry.agent_id, base::now_unix_seconds(), entry.payload});
      !stored) {
    return std::unexpected(stored.error());
  }
  return {};
}

void note_graph_turn_done(const ConnectionPool& pool, std::string id) {
  std::vector<std::string> ids;
  ids.push_back(std::move(id));
  give_back(pool, std::move(ids));
}

MemoryResult<void> remove_done_graph_turns(ConnectionPool& pool) {
  auto done = take_done(pool);
  if (done.empty()) return {};
  auto connection = checkout(pool);
  if (!connection) {
    give_back(pool, std::move(done));
    return std::unexpected(connection.error());
  }
  if (auto removed = remove_on(connection->db(), done); !removed) {
    give_back(pool, std::move(done));
    return removed;
  }
  return {};
}

MemoryResult<std::vector<GraphTurnJournalEntry>> graph_turn_journal(ConnectionPool& pool) {
  VELMIROS_TRY(auto connection, checkout(pool));
  VELMIROS_TRY(
      auto statement,
      prepare_bound(connection.db(),
                    "SELECT id, agent_id, payload FROM graph_turn_journal ORDER BY rowid"));
  std::vector<GraphTurnJournalEntry> entries;
  while (true) {
    VELMIROS_TRY(bool found, next_row(statement));
    if (!found) break;
    entries.push_back(GraphTurnJournalEntry{statement.column_text(0), statement.column_text(1),
                                            statement.column_text(2)});
  }
  return entries;
}

MemoryResult<void> remove_graph_turns(ConnectionPool& pool, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  VELMIROS_TRY(auto connection, checkout(pool));
  return remove_on(connection.db(), ids);
}

}  // namespace velmiros::memory
