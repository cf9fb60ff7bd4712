// A session's tail rows (see session.hpp), for the readers and writers of `sessions` here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  // Read against expected elements (see read_session_tail): the rows' elements are the first
  // `expected_bytes` bytes of those, left out of `elements`, which stays empty.
  std::size_t expected_bytes = 0;
};

MemoryResult<SessionTail> read_session_tail(base::Database& db, std::string_view session_id);
// The same for a reader that holds the elements the rows most likely join to: as long as each
// row's elements go on where `expected` left off, they are compared in place and not copied
// (`expected_bytes`); from the first that does not, `elements` holds all of them, as above.
MemoryResult<SessionTail> read_session_tail(base::Database& db, std::string_view session_id,
                                            std::string_view expected);

// The blob of the row's messages followed by the tail's; nothing when the row's blob is not an
// array or the messages would be too many for one.
std::optional<std::string> blob_with_tail(std::string_view row_blob, const SessionTail& tail);

inline constexpr std::string_view kDeleteSessionTail =
    "DELETE FROM session_tail WHERE session_id = ?1";

}  // namespace velmiros::memory
