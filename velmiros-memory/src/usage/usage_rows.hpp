// Reading the usage store's statements: one row, every row, whole queries on a checked-out
// connection, and counts that cannot be negative.
// Shared by the usage store's source files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"

namespace velmiros::memory::usage_rows {

// The stored-text bound of a window of `days` days back from `now`. A time point reaches back
// only some 290 years, and a request may name four billion days: a window longer than the reach
// starts at the first instant the stored text can name, so it covers every row instead of
// wrapping around to a bound in the future.
inline std::string days_back_bound(base::TimePoint now, std::uint64_t days) {
  constexpr std::uint64_t kLongestReachDays = 100'000;
  if (days > kLongestReachDays) return "0000-01-01T00:00:00+00:00";
  return db_timestamp(now - std::chrono::days(static_cast<std::int64_t>(days)));
}

inline std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Steps a statement once and reads its one row with `read`; no row is a Memory error.
template <class Read>
auto query_single_row(base::Statement& statement, Read&& read)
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

// Checks the connection out, prepares and binds the query, and reads its one row (`one_row`) or
// every row (`rows_of`) with `read`; any failure on the way is the result.
template <class Read>
auto one_row(MemoryResult<PooledConnection> connection, std::string_view sql,
             std::initializer_list<SqlParam> params, Read&& read)
    -> MemoryResult<decltype(read(std::declval<RowReader&>()))> {
  if (!connection) return std::unexpected(connection.error());
  auto statement = prepare_bound(connection->db(), sql, params);
  if (!statement) return std::unexpected(statement.error());
  return query_single_row(*statement, std::forward<Read>(read));
}

template <class Read>
auto rows_of(MemoryResult<PooledConnection> connection, std::string_view sql,
             std::initializer_list<SqlParam> params, Read&& read)
    -> MemoryResult<std::vector<decltype(read(std::declval<RowReader&>()))>> {
  if (!connection) return std::unexpected(connection.error());
  auto statement = prepare_bound(connection->db(), sql, params);
  if (!statement) return std::unexpected(statement.error());
  return all_rows(*statement, std::forward<Read>(read));
}

}  // namespace velmiros::memory::usage_rows
