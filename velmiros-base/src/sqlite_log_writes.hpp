// The file layer the SQLite wrapper opens its databases through (see sqlite_log_writes.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct sqlite3_file;

namespace velmiros::base::sqlite_detail {

// Its registered name, or nullptr (SQLite's own layer) when SQLite's cannot be wrapped.
const char* gathered_log_vfs();

// Zeros written past the end of `log`, a write-ahead log opened through this layer, until the
// file is `up_to` bytes long, at most `most` of them now. The caller holds the database's write
// lock, so that nobody appends a frame past the file's end meanwhile. How many were written (0:
// none needed, or not such a log), or -1 when the file could not be written.
std::int64_t write_log_room(sqlite3_file* log, std::int64_t up_to, std::int64_t most);

// The buffers kept for the logs' next runs of appended frames.
std::size_t kept_log_buffers();

}  // namespace velmiros::base::sqlite_detail
