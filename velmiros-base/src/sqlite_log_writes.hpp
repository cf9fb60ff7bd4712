// The file layer the SQLite wrapper opens its databases through (see sqlite_log_writes.cpp).
#pragma once

namespace velmiros::base::sqlite_detail {

// Its registered name, or nullptr (SQLite's own layer) when SQLite's cannot be wrapped.
const char* gathered_log_vfs();

}  // namespace velmiros::base::sqlite_detail
