// Counts of this process's writes of some rows, for stores that remember what they last wrote
// and skip reading it back: while the counts of the rows' stripe have not moved, and both are the
// same, no write of those rows has come from this process since. Shared by the session and
// canonical stores' source files only.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "velmiros/memory/db/sql.hpp"

namespace velmiros::memory {

// Each write counted when it begins and when it has ended, whether it changed anything or not.
struct RowWrites {
  std::atomic<std::uint64_t> begun = 0;
  std::atomic<std::uint64_t> ended = 0;
};

// The count of writes begun, when none is under way.
std::optional<std::uint64_t> settled_writes(const RowWrites& writes);

// One write statement, counted on `writes`.
MemoryResult<std::int64_t> counted_write(RowWrites& writes, base::Database& db,
                                         std::string_view sql,
                                         std::initializer_list<SqlParam> params);

// The count of commits of other connections `db` has seen (SQLite's data version: its own
// commits leave it as it is); nullopt when it cannot be read.
std::optional<std::int64_t> data_version_of(base::Database& db);

}  // namespace velmiros::memory
