// Where a graph file's write-ahead log is checkpointed: on a thread of its own, not by the
// commit that made it long (a checkpoint syncs the file, which the committing turn would wait
// for).
#pragma once

#include <chrono>

#include "velmiros/base/sqlite/sqlite.hpp"

namespace vesk::memory::store_rows {

// SQLite's own size for a checkpoint: a commit leaving a log of this many pages asks for one.
inline constexpr int kCheckpointLogPages = 1000;
// A commit leaving a log this long checkpoints it itself: the thread fell behind.
inline constexpr int kCheckpointHereLogPages = 4000;

// The connection's commits ask the checkpoint thread instead of checkpointing themselves.
void checkpoint_in_background(velmiros::base::Database& db);
// Whether every checkpoint asked for has run by `deadline`.
bool background_checkpoints_done_by(std::chrono::steady_clock::time_point deadline);

}  // namespace vesk::memory::store_rows
