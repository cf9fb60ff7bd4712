// The write counts of a row stripe, and the database's data version, which together tell a
// store whether the rows it last wrote may have changed since.
#include "row_writes.hpp"

namespace velmiros::memory {

std::optional<std::uint64_t> settled_writes(const RowWrites& writes) {
  const std::uint64_t ended = writes.ended.load();
  const std::uint64_t begun = writes.begun.load();
  if (begun != ended) return std::nullopt;
  return begun;
}

MemoryResult<std::int64_t> counted_write(RowWrites& writes, base::Database& db,
                                         std::string_view sql,
                                         std::initializer_list<SqlParam> params) {
  writes.begun.fetch_add(1);
  auto written = execute(db, sql, params);
  writes.ended.fetch_add(1);
  return written;
}

std::optional<std::int64_t> data_version_of(base::Database& db) {
  auto statement = prepare_bound(db, "PRAGMA data_version");
  if (!statement) return std::nullopt;
  auto found = next_row(*statement);
  if (!found || !*found) return std::nullopt;
  return statement->column_int64(0);
}

}  // namespace velmiros::memory
