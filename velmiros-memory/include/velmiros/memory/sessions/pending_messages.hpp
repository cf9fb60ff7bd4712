// A turn's user message kept on its own until the turn saves its session: a small row written
// before the model call instead of the whole session, removed by the turn's next save of the
// session in that save's transaction, and folded into its session at the next start when the
// daemon stopped before that save.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::base {
class Database;
}

namespace velmiros::memory {

// The rows' table, made on open when missing; it changes no table of the schema, so the stored
// version stays.
MemoryResult<void> create_pending_messages(base::Database& db);

// Every row left behind appended to its session's messages, where the session's save before
// the model call would have put it, and removed, all in one transaction; a row whose session
// is gone or unreadable is dropped with a warning. Returns how many messages were folded in.
MemoryResult<std::size_t> fold_pending_messages(base::Database& db);

// The same for the one row `row` (the turn's own, when its session save did not go through);
// nothing when the row is gone.
MemoryResult<void> fold_pending_message(ConnectionPool& pool, std::int64_t row);

}  // namespace velmiros::memory
