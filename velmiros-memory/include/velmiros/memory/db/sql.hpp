// Running the stores' fixed SQL with bound parameters: every value from outside goes in as a
// parameter, never into the SQL text.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmiros/base/result.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

// Bytes bound as a BLOB.
struct Blob {
  std::string_view bytes;
};

// One parameter value: NULL, INTEGER, REAL, TEXT or BLOB. Optional values bind NULL when empty.
// Texts and blobs are copied by SQLite when bound, so temporaries are fine; `execute`, whose
// statement ends before it returns, binds blobs without the copy.
class SqlParam {
 public:
  SqlParam(std::nullptr_t) {}
  template <std::integral T>
  SqlParam(T value) : value_(static_cast<std::int64_t>(value)) {}
  SqlParam(double value) : value_(value) {}
  SqlParam(std::string_view text) : value_(text) {}
  SqlParam(const std::string& text) : value_(std::string_view(text)) {}
  SqlParam(const char* text) : value_(std::string_view(text)) {}
  SqlParam(const base::UuidText& text) : value_(text.view()) {}
  SqlParam(Blob blob) : value_(blob) {}
  SqlParam(const std::optional<std::string>& text) {
    if (text) value_ = std::string_view(*text);
  }
  SqlParam(const std::optional<std::int64_t>& number) {
    if (number) value_ = *number;
  }

  // `borrow`: a text or a blob is bound without a copy, for a statement that ends before the
  // value does.
  base::SqliteResult<void> bind(base::Statement& statement, int index, bool borrow = false) const;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string_view, Blob> value_;
};

// Prepares `sql` and binds the parameters to ?1, ?2, ... in order. Failures are Memory errors.
MemoryResult<base::Statement> prepare_bound(base::Database& db, std::string_view sql,
                                            std::initializer_list<SqlParam> params = {});

// Runs a statement whose rows are not wanted; returns the number of rows it changed.
MemoryResult<std::int64_t> execute(base::Database& db, std::string_view sql,
                                   std::initializer_list<SqlParam> params = {});

// The next row of a statement: true when one is ready, false at the end. A failure is a Memory
// error.
MemoryResult<bool> next_row(base::Statement& statement);

}  // namespace velmiros::memory
