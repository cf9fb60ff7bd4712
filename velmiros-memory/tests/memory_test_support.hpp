// Shared pieces of the memory tests: a fresh home directory per test and small query helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::memory::testing {

// A fresh temporary home; the main database lies at data/marlquin.db under it.
class TestHome {
 public:
  TestHome() { std::filesystem::create_directories(dir_.path() / "data"); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path db_path() const { return dir_.path() / "data" / "marlquin.db"; }

 private:
  test_support::TestDir dir_;
};

inline base::Database open_raw(const std::filesystem::path& path) {
  auto db = base::Database::open(path);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return std::move(*db);
}

// Every row of a query, each row's columns as text joined by "|" (NULL as "NULL").
inline std::vector<std::string> rows_of(base::Database& db, const std::string& sql) {
  std::vector<std::string> rows;
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement) << (statement ? "" : statement.error().message) << " in " << sql;
  if (!statement) return rows;
  while (statement->step().value_or(false)) {
    std::string row;
    for (int i = 0; i < statement->column_count(); ++i) {
      if (i > 0) row += "|";
      row += statement->column_is_null(i) ? "NULL" : statement->column_text(i);
    }
    rows.push_back(row);
  }
  return rows;
}

inline std::string single_value(base::Database& db, const std::string& sql) {
  auto rows = rows_of(db, sql);
  return rows.empty() ? "<no row>" : rows.front();
}

inline void exec_ok(base::Database& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << done.error().message << " in " << sql;
}

}  // namespace velmiros::memory::testing

#include "velmiros/memory/substrate/substrate.hpp"

namespace velmiros::memory::testing {

// A substrate on a fresh home, plus a raw connection for looking at and planting rows.
class SubstrateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_memory_substrate(home_.db_path(), 0.1f, settings());
    ASSERT_TRUE(opened) << opened.error().text();
    substrate_ = std::move(*opened);
    raw_.emplace(open_raw(home_.db_path()));
    ASSERT_TRUE(raw_->exec("PRAGMA busy_timeout=5000"));
  }

  virtual types::MemoryConfig settings() const { return {.max_connections = 4}; }

  base::Database& raw() { return *raw_; }
  std::string value(const std::string& sql) { return single_value(*raw_, sql); }
  std::vector<std::string> rows(const std::string& sql) { return rows_of(*raw_, sql); }
  void exec(const std::string& sql) { exec_ok(*raw_, sql); }

  // Holds every pooled connection, so that the next store call times out.
  std::vector<PooledConnection> exhaust_pool() {
    std::vector<PooledConnection> held;
    while (true) {
      auto connection = substrate_->pool()->acquire();
      if (!connection) break;
      held.push_back(std::move(*connection));
    }
    return held;
  }

  TestHome home_;
  std::shared_ptr<MemorySubstrate> substrate_;
  std::optional<base::Database> raw_;
};

}  // namespace velmiros::memory::testing
