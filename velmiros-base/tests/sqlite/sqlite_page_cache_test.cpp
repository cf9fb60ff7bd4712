// The wrapper's page cache: pages that B-tree rebalances renumber (which they do when pages
// freed earlier are taken again below their new siblings) are found under their new numbers, by
// the connection that wrote them and by one reading the files afresh, whether the savepoint
// around them is kept or rolled back, at every page size.
#include "velmiros/base/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

// Every row, in key order, as "key:length:first byte" words.
std::string rows_of(Database& db) {
  auto rows = db.prepare("SELECT k, length(v), unicode(v) FROM t ORDER BY k");
  EXPECT_TRUE(rows);
  std::string all;
  while (rows && rows->step().value_or(false)) {
    all += std::to_string(rows->column_int64(0)) + ":" + std::to_string(rows->column_int64(1)) +
           ":" + std::to_string(rows->column_int64(2)) + " ";
  }
  return all;
}

std::string words_of(const std::map<std::int64_t, int>& rows) {
  std::string all;
  for (const auto& [key, length] : rows) {
    all += std::to_string(key) + ":" + std::to_string(length) + ":" +
           std::to_string(key % 26 + 65) + " ";
  }
  return all;
}

TEST(SqlitePageCache, RenumberedPagesAreFoundUnderTheirNewNumbersAtEveryPageSize) {
  struct Case {
    int page_size;
    bool keep_savepoint;  // the last round's savepoint kept rather than rolled back
  };
  const Case cases[] = {{512, true}, {512, false}, {4096, true}, {4096, false}, {65536, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "page size " << c.page_size << ", savepoint "
                                    << (c.keep_savepoint ? "kept" : "rolled back"));
    test_support::TestDir dir;
    const auto path = dir.path() / "pages.db";
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA page_size = " + std::to_string(c.page_size)));
    ASSERT_TRUE(db->apply_standard_pragmas());
    ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
    ASSERT_TRUE(db->exec("CREATE INDEX t_v ON t (v)"));
    // Rows a few to a page, in an order that splits pages all over the table and its index.
    const int length = c.page_size / 5;
    std::map<std::int64_t, int> expected;
    auto insert = [&](std::int64_t key) {
      const std::string value = static_cast<char>(key % 26 + 65) +
                                std::string(static_cast<std::size_t>(length), 'x') +
                                std::to_string(key);
      auto statement = db->prepare("INSERT OR REPLACE INTO t VALUES (?1, ?2)");
      ASSERT_TRUE(statement && statement->bind_int64(1, key) && statement->bind_text(2, value) &&
                  statement->run());
      expected[key] = static_cast<int>(value.size());
    };
    for (int round = 0; round < 4; ++round) {
      const bool last = round == 3;
      auto outer = Transaction::begin(*db);
      ASSERT_TRUE(outer);
      auto savepoint = Transaction::begin(*db);
      ASSERT_TRUE(savepoint);
      auto before = expected;
      for (std::int64_t i = 0; i < 300; ++i) insert((i * 7919 + round * 104729) % 5003);
      EXPECT_EQ(rows_of(*db), words_of(expected)) << "round " << round;
      if (!last || c.keep_savepoint) {
        ASSERT_TRUE(savepoint->commit());
      } else {
        ASSERT_TRUE(savepoint->rollback());
        expected = before;
        EXPECT_EQ(rows_of(*db), words_of(expected)) << "round " << round << " rolled back";
      }
      ASSERT_TRUE(outer->commit());
      // Frees pages all over the file, for the next round's splits to take again.
      if (!last) {
        ASSERT_TRUE(db->exec("DELETE FROM t WHERE k % 3 != 0"));
        std::erase_if(expected, [](const auto& row) { return row.first % 3 != 0; });
      }
    }
    EXPECT_EQ(rows_of(*db), words_of(expected));
    auto fresh = Database::open(path);
    ASSERT_TRUE(fresh);
    auto check = fresh->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    EXPECT_EQ(rows_of(*fresh), words_of(expected));
  }
}

}  // namespace
}  // namespace velmiros::base
