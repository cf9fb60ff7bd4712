// A session's tail rows (see session.hpp), for the readers and writers of `sessions` here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::base {
class Database;
}

namespace velmiros::memory {

// The tail rows of one session, in order: their elements joined, their messages, how many rows
// and the last one's number.
struct SessionTail {
  std::string elements;
  std::int64_t count = 0;
  std::int64_t rows = 0;
  std::int64_t last = 0;
  // Read with `expected` elements that the rows' elements turned out to be exactly: `elements`
  // is then left empty, the expected bytes being the same.
  bool as_expected = false;
};

// The rows' elements are compared with `expected`, when given, as they are read, and copied only
// from the first difference on (the matching bytes before it taken from `expected`).
MemoryResult<SessionTail> read_session_tail(base::Database& db, std::string_view session_id,
                                            std::optional<std::string_view> expected = {});

// The blob of the row's messages followed by the tail's; nothing when the row's blob is not an
// array or the messages would be too many for one.
std::optional<std::string> blob_with_tail(std::string_view row_blob, const SessionTail& tail);

inline constexpr std::string_view kDeleteSessionTail =
    "DELETE FROM session_tail WHERE session_id = ?1";

// Every write of `sessions` and `session_tail` rows by this process goes through one of these:
// one session's rows, or those of any number of sessions. A save that finds no write of its
// session's rows counted since its holder's last save (and no other connection's commit) knows
// the rows without reading them.
MemoryResult<std::int64_t> write_session_rows(base::Database& db, std::string_view session_id,
                                              std::string_view sql,
                                              std::initializer_list<SqlParam> params = {});
MemoryResult<std::int64_t> write_any_session_rows(base::Database& db, std::string_view sql,
                                                  std::initializer_list<SqlParam> params = {});

}  // namespace velmiros::memory
