// Prepared statements with bound parameters for the stores.
#include "velmiros/memory/db/sql.hpp"

namespace velmiros::memory {

// Binds C++ values to SQL parameters and turns SQLite failures into the store's own error type.
// Both prepare_bound and execute prepare the text, bind the list in order and stop at the first
// failure. The first hands the bound statement back for the caller to step with next_row; the
// second runs it at once and returns a row count. The borrow flag matters because a borrowed text
// or blob must outlive its use by the statement.
base::SqliteResult<void> SqlParam::bind(base::Statement& statement, int index, bool borrow) const {
  struct Binder {
    base::Statement& statement;
    int index;
    bool borrow;
    base::SqliteResult<void> operator()(std::monostate) const { return statement.bind_null(index); }
    base::SqliteResult<void> operator()(std::int64_t v) const {
      return statement.bind_int64(index, v);
    }
    base::SqliteResult<void> operator()(double v) const { return statement.bind_double(index, v); }
    base::SqliteResult<void> operator()(std::string_view v) const {
      return borrow ? statement.bind_text_borrowed(index, v) : statement.bind_text(index, v);
    }
    base::SqliteResult<void> operator()(Blob v) const {
      return borrow ? statement.bind_blob_borrowed(index, v.bytes)
                    : statement.bind_blob(index, v.bytes);
    }
  };
  return std::visit(Binder{statement, index, borrow}, value_);
}

MemoryResult<base::Statement> prepare_bound(base::Database& db, std::string_view sql,
                                            std::initializer_list<SqlParam> params) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(sqlite_failure(statement.error()));
  // SQLite numbers parameters from 1, so the first list entry fills ?1.
  int index = 1;
  for (const auto& param : params) {
    if (auto bound = param.bind(*statement, index++); !bound) {
      return std::unexpected(sqlite_failure(bound.error()));
    }
  }
  return std::move(*statement);
}

MemoryResult<std::int64_t> execute(base::Database& db, std::string_view sql,
                                   std::initializer_list<SqlParam> params) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(sqlite_failure(statement.error()));
  int index = 1;
  for (const auto& param : params) {
    // The parameters outlive the statement, which is released before this returns: texts and
    // blobs are bound without a copy.
    if (auto bound = param.bind(*statement, index++, /*borrow=*/true); !bound) {
      return std::unexpected(sqlite_failure(bound.error()));
    }
  }
  if (auto done = statement->run(); !done) return std::unexpected(sqlite_failure(done.error()));
  // The count belongs to the connection, not the statement, so it is read before anything else can
  // write through db.
  return db.changes();
}

// True means a row is ready to read, false that the rows are finished; only a failed step is an
// error.
MemoryResult<bool> next_row(base::Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(sqlite_failure(row.error()));
  return *row;
}

}  // namespace velmiros::memory
