// The file layer the SQLite wrapper opens its databases through (see sqlite_log_writes.cpp).
#pragma once

#include <cstddef>

namespace velmiros::base::sqlite_detail {

// Its registered name, or nullptr (SQLite's own layer) when SQLite's cannot be wrapped.
const char* gathered_log_vfs();

// The buffers kept for the logs' next runs of appended frames.
std::size_t kept_log_buffers();

}  // namespace velmiros::base::sqlite_detail
