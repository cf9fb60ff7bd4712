// The forms values take in the main database, shared by every store: timestamps, ids read
// back from a column, cells read with their storage class checked, and JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::base {
class Statement;
}

namespace velmiros::memory {

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that
// hold the time exactly: "2026-01-31T09:15:02.123456700+00:00", "2026-01-31T09:15:02+00:00".
// Every writer of the main database uses this one form, so text order is time order.
std::string db_timestamp(base::TimePoint time);
std::string now_db_timestamp();

// A UUID read back from a column, in any of its text forms: hyphenated (36 characters), 32
// plain hex digits, in braces (38) or after "urn:uuid:" (45). The error, a Memory error, says
// what is wrong.
MemoryResult<base::Uuid> parse_stored_uuid(std::string_view text);

// Cells whose storage class must match: another class, NULL included, is a Memory error
// "Invalid column type Null at index: 2, name: context_window_tokens".
MemoryResult<std::string> cell_text(const base::Statement& row, int index);
MemoryResult<std::string> cell_blob(const base::Statement& row, int index);
// The same bytes without a copy, valid until the statement steps or is reset.
MemoryResult<std::string_view> cell_blob_view(const base::Statement& row, int index);
MemoryResult<std::string_view> cell_text_view(const base::Statement& row, int index);
MemoryResult<std::int64_t> cell_integer(const base::Statement& row, int index);
// REAL, or an INTEGER converted.
MemoryResult<double> cell_real(const base::Statement& row, int index);
// TEXT or NULL; any other class is the error above.
MemoryResult<std::optional<std::string>> cell_optional_text(const base::Statement& row, int index);
// INTEGER or NULL; any other class is the error above.
MemoryResult<std::optional<std::int64_t>> cell_optional_integer(const base::Statement& row,
                                                                int index);
// REAL (or INTEGER) or NULL; any other class is the error above.
MemoryResult<std::optional<double>> cell_optional_real(const base::Statement& row, int index);
// Cells read leniently: a cell of any other class counts as absent.
std::optional<std::string> lenient_text(const base::Statement& row, int index);
std::optional<std::int64_t> lenient_integer(const base::Statement& row, int index);

// Reads the cells of one row in turn, keeping the first failure; after a failure the reads
// give default values, so a record can be filled in one expression and checked once.
class RowReader {
 public:
  explicit RowReader(const base::Statement& row) : row_(row) {}

  std::string text(int index) { return take(cell_text(row_, index)); }
  std::string blob(int index) { return take(cell_blob(row_, index)); }
  std::string_view blob_view(int index) { return take(cell_blob_view(row_, index)); }
  std::int64_t integer(int index) { return take(cell_integer(row_, index)); }
  double real(int index) { return take(cell_real(row_, index)); }
  std::optional<std::string> optional_text(int index) {
    return take(cell_optional_text(row_, index));
  }
  std::optional<double> optional_real(int index) { return take(cell_optional_real(row_, index)); }
  std::optional<std::int64_t> optional_integer(int index) {
    return take(cell_optional_integer(row_, index));
  }

  const std::optional<MemoryError>& error() const { return error_; }

 private:
  template <class T>
  T take(MemoryResult<T> result) {
    if (result) return std::move(*result);
    if (!error_) error_ = std::move(result.error());
    return T{};
  }

  const base::Statement& row_;
  std::optional<MemoryError> error_;
};

// One JSON document; white space may follow it. The error is a Serialization error whose message
// reads "<message> at line L column C".
MemoryResult<nlohmann::json> parse_json_document(std::string_view text);
// Compact JSON text (object members in ascending key order); text that is not UTF-8 is a
// Serialization error.
MemoryResult<std::string> compact_json(const nlohmann::json& value);

}  // namespace velmiros::memory
