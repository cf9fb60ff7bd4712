// Which journalled turns an agent's graph already holds the writes of: the mark is written in
// the same transaction as the writes, so that a turn done again after a crash (its journal
// entry outlived the commit) is not written twice.
#pragma once

#include <string_view>

#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

// Whether the writes of journal entry `id` were committed to this graph.
StoreResult<bool> turn_writes_applied(GraphMemoryStore& store, std::string_view id);

// Marks them committed (with the writes' transaction, when one is open); the newest 1,000 marks
// are kept, far more than entries can be waiting for their removal.
StoreResult<void> mark_turn_writes_applied(GraphMemoryStore& store, std::string_view id);

}  // namespace vesk::memory
