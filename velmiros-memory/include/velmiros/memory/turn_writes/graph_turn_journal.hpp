// The graph writes a turn still owes once its reply is out, kept in the main database: an entry
// is stored with the turn's own rows (in its transaction) and removed once the agent's graph
// holds the writes, so that a daemon killed in between does them at its next start.
#pragma once

#include <string>
#include <vector>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::base {
class Database;
}

namespace velmiros::memory {

struct GraphTurnJournalEntry {
  std::string id;  // the turn's journal id (a UUID)
  std::string agent_id;
  std::string payload;  // what the writes need, as the graph writer put it
};

// The journal's table, made on open when missing; it changes no table of the schema, so the
// stored version stays.
MemoryResult<void> create_graph_turn_journal(base::Database& db);

// Stores `entry` through the pool (in the thread's turn transaction when one is open), and
// removes in the same statement run the entries noted done since the last one.
MemoryResult<void> journal_graph_turn(ConnectionPool& pool, const GraphTurnJournalEntry& entry);

// The graph holds the writes of entry `id`: it goes with the next journal_graph_turn on `pool`
// (or remove_done_graph_turns).
void note_graph_turn_done(const ConnectionPool& pool, std::string id);

// Removes at once the entries noted done on `pool`.
MemoryResult<void> remove_done_graph_turns(ConnectionPool& pool);

// Every entry, oldest first.
MemoryResult<std::vector<GraphTurnJournalEntry>> graph_turn_journal(ConnectionPool& pool);

// Removes these entries.
MemoryResult<void> remove_graph_turns(ConnectionPool& pool, const std::vector<std::string>& ids);

}  // namespace velmiros::memory
