// Stored forms of the main database: timestamps, ids, typed cells and JSON text.
#include "velmiros/memory/db/stored_values.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"

namespace velmiros::memory {
namespace {

// Converts between the database's stored cells and C++ values, in three degrees of strictness. The
// cell_ readers test the column's type before reading and report a mismatch through one shared
// error, which names the type found, the index and the column. Their optional variants also accept
// NULL as an empty value, while the lenient readers turn any mismatch into nullopt. Timestamps,
// UUIDs and JSON have their own conversions, with failures of the last two returned as
// MemoryError.
MemoryError column_type_error(const base::Statement& row, int index) {
  return MemoryError::memory(fmt::format("Invalid column type {} at index: {}, name: {}",
                                         base::column_type_name(row.column_type(index)), index,
                                         row.column_name(index)));
}

}  // namespace

std::string db_timestamp(base::TimePoint time) {
  // The shortest fraction that keeps the instant exact: none, milli-, micro- or nanoseconds.
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto nanos = since_epoch.count() % 1'000'000'000;
  // The remainder takes the sign of the count, so times before 1970 need shifting: 1.5 s before
  // the epoch leaves -500'000'000, which becomes 500'000'000.
  if (nanos < 0) nanos += 1'000'000'000;
  // Tested from coarse to fine, as a whole number of milliseconds also divides by 1'000:
  // 250'000'000 gives millis, 250'500'000 micros, 1 nanos.
  base::SecondsFraction fraction = nanos == 0               ? base::SecondsFraction::none
                                   : nanos % 1'000'000 == 0 ? base::SecondsFraction::millis
                                   : nanos % 1'000 == 0     ? base::SecondsFraction::micros
                                                            : base::SecondsFraction::nanos;
  // The fixed offset helps text comparison: '+' sorts before '.' and before the digits, so
  // timestamps with fractions of different lengths still order by time.
  return base::format_rfc3339(time, fraction, "+00:00");
}

std::string now_db_timestamp() {
  return db_timestamp(std::chrono::system_clock::now());
}

MemoryResult<base::Uuid> parse_stored_uuid(std::string_view text) {
  auto parsed = base::parse_uuid_any_form(text);
  if (!parsed) {
    // The length only picks the message once parsing has failed: 35 characters report the length,
    // 36 with a stray 'g' report the layout.
    if (text.size() != 32 && text.size() != 36 && text.size() != 38 && text.size() != 45) {
      return std::unexpected(MemoryError::memory(fmt::format(
          "invalid UUID length: expected 32, 36, 38 or 45 characters, found {}", text.size())));
    }
    return std::unexpected(
        MemoryError::memory("invalid UUID: not 32 hexadecimal digits in a known layout"));
  }
  return *parsed;
}

MemoryResult<std::string> cell_text(const base::Statement& row, int index) {
  // SQLite would convert a number to text on request; testing the type first makes a stored 42 an
  // error instead of "42".
  if (row.column_type(index) != base::ColumnType::Text) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_text(index);
}

MemoryResult<std::string> cell_blob(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Blob) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_blob(index);
}

// The view owns nothing: use it before the statement steps again or is released, or take the copy
// from cell_blob.
MemoryResult<std::string_view> cell_blob_view(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Blob) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_blob_view(index);
}

MemoryResult<std::string_view> cell_text_view(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Text) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_text_view(index);
}

MemoryResult<std::int64_t> cell_integer(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Integer) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_int64(index);
}

MemoryResult<double> cell_real(const base::Statement& row, int index) {
  auto type = row.column_type(index);
  // Integers pass too, so a stored 3 reads as 3.0; beyond 2^53 a double may round them.
  if (type != base::ColumnType::Float && type != base::ColumnType::Integer) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_double(index);
}

MemoryResult<std::optional<std::string>> cell_optional_text(const base::Statement& row, int index) {
  auto type = row.column_type(index);
  if (type == base::ColumnType::Null) return std::optional<std::string>();
  if (type != base::ColumnType::Text) return std::unexpected(column_type_error(row, index));
  return std::optional<std::string>(row.column_text(index));
}

MemoryResult<std::optional<double>> cell_optional_real(const base::Statement& row, int index) {
  // NULL is handled before cell_real, which would reject it as a wrong type.
  if (row.column_type(index) == base::ColumnType::Null) return std::optional<double>();
  auto value = cell_real(row, index);
  if (!value) return std::unexpected(value.error());
  return std::optional<double>(*value);
}

MemoryResult<std::optional<std::int64_t>> cell_optional_integer(const base::Statement& row,
                                                                int index) {
  auto type = row.column_type(index);
  if (type == base::ColumnType::Null) return std::optional<std::int64_t>();
  if (type != base::ColumnType::Integer) return std::unexpected(column_type_error(row, index));
  return std::optional<std::int64_t>(row.column_int64(index));
}

// NULL and a wrong type look the same to the caller here; use cell_optional_text where a wrong
// type must be reported.
std::optional<std::string> lenient_text(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Text) return std::nullopt;
  return row.column_text(index);
}

std::optional<std::int64_t> lenient_integer(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Integer) return std::nullopt;
  return row.column_int64(index);
}

MemoryResult<nlohmann::json> parse_json_document(std::string_view text) {
  auto parsed = document::parse_json(text);
  if (!parsed) return std::unexpected(MemoryError::serialization(parsed.error().json_text()));
  return document::to_json(*parsed);
}

MemoryResult<std::string> compact_json(const nlohmann::json& value) {
  try {
    // dump() without an indent writes a single line, and throws when a string holds invalid UTF-8;
    // the catch turns that into an error result.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(MemoryError::serialization(e.what()));
  }
}

}  // namespace velmiros::memory
