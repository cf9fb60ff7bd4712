// Reading the usage store's statements: one row, every row, and counts that cannot be negative.
// Shared by the usage store's source files only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "velmiros/memory/sql.hpp"
#include "velmiros/memory/stored_values.hpp"

namespace velmiros::memory::usage_rows {

inline std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Steps a statement once and reads its one row with `read`; no row is a Memory error.
template <class Read>
auto single_row(base::Statement& statement, Read&& read)
    -> MemoryResult<decltype(read(std::declval<RowReader&>()))> {
  auto has_row = next_row(statement);
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::unexpected(MemoryError::memory("Query returned no rows"));
  RowReader row(statement);
  auto value = read(row);
  if (row.error()) return std::unexpected(*row.error());
  return value;
}

// Every row of a statement through `read`; the first failure fails the whole list.
template <class Read>
auto all_rows(base::Statement& statement, Read&& read)
    -> MemoryResult<std::vector<decltype(read(std::declval<RowReader&>()))>> {
  std::vector<decltype(read(std::declval<RowReader&>()))> out;
  while (true) {
    auto has_row = next_row(statement);
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return out;
    RowReader row(statement);
    auto value = read(row);
    if (row.error()) return std::unexpected(*row.error());
    out.push_back(std::move(value));
  }
}

}  // namespace velmiros::memory::usage_rows
