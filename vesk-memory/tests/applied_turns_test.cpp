// The marks of journalled turns a graph holds, and the waits of the graph's opens for writes
// promised by a turn whose reply already went out.
#include "vesk/memory/applied_turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "graph_home_test_support.hpp"
#include "vesk/memory/promised_writes.hpp"

namespace vesk::memory {
namespace {

using namespace std::chrono_literals;

class AppliedTurnsTest : public testing::GraphHomeTest {
 protected:
  static bool applied(GraphMemoryStore& store, std::string_view id) {
    auto found = turn_writes_applied(store, id);
    EXPECT_TRUE(found) << (found ? "" : found.error().text());
    return found && *found;
  }
};

// A mark is there once committed, with the writes' transaction: one rolled back with them is
// gone, one committed is seen by another connection; the oldest marks go past 1,000.
TEST_F(AppliedTurnsTest, AMarkLastsExactlyAsLongAsTheWritesItCameWith) {
  auto store = open_store();
  EXPECT_FALSE(applied(store, "turn-a"));  // a file that never had a journalled turn

  ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(mark_turn_writes_applied(store, "turn-a"));
  EXPECT_TRUE(applied(store, "turn-a"));
  ASSERT_TRUE(store.database().exec("ROLLBACK"));
  EXPECT_FALSE(applied(store, "turn-a"));

  ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(mark_turn_writes_applied(store, "turn-a"));
  ASSERT_TRUE(store.database().exec("COMMIT"));
  auto other = open_store();
  EXPECT_TRUE(applied(other, "turn-a"));
  EXPECT_FALSE(applied(other, "turn-b"));
  // Marked twice: still one mark.
  ASSERT_TRUE(mark_turn_writes_applied(other, "turn-a"));
  EXPECT_TRUE(applied(store, "turn-a"));

  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(mark_turn_writes_applied(store, "later-" + std::to_string(i)));
  }
  EXPECT_FALSE(applied(store, "turn-a"));
  EXPECT_TRUE(applied(store, "later-0"));
  EXPECT_TRUE(applied(store, "later-999"));
}

// A file keeps the marks of its newest thousand rowids: after each count of marks (up to the
// thousandth, past it, and with a mark written again, which takes a new rowid) the marks left and
// the oldest of them are those, the prune skipped while no rowid is older.
TEST_F(AppliedTurnsTest, TheNewestThousandMarksAreKeptAtEveryCount) {
  auto store = open_store();
  const auto marks = [&] {
    auto stmt = store.database().prepare(
        "SELECT (SELECT COUNT(*) FROM vesk_applied_turns), (SELECT group_concat(journal_id, ',') "
        "FROM (SELECT journal_id FROM vesk_applied_turns ORDER BY rowid LIMIT 2))");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_text(0) + " from " + stmt->column_text(1);
  };
  ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
  int written = 0;
  const auto mark = [&](const std::string& id) {
    ASSERT_TRUE(mark_turn_writes_applied(store, id)) << id;
    ++written;
  };
  for (int i = 0; i < 999; ++i) mark("t" + std::to_string(i));
  EXPECT_EQ(marks(), "999 from t0,t1");
  mark("t999");
  EXPECT_EQ(marks(), "1000 from t0,t1");
  mark("t1000");
  EXPECT_EQ(marks(), "1000 from t1,t2");
  // Written again: its row goes, a new one comes last, and the oldest stays.
  mark("t500");
  EXPECT_EQ(marks(), "999 from t2,t3");
  mark("t1001");
  EXPECT_EQ(marks(), "999 from t3,t4");
  ASSERT_TRUE(store.database().exec("COMMIT"));
  EXPECT_EQ(written, 1003);
}

// An open of a file with writes promised waits until they are kept or its limit passes; other
// files, and the thread keeping the promise, do not wait.
TEST_F(AppliedTurnsTest, OpensWaitForThePromisedWritesOfTheirFileOnly) {
  const auto file = db_path();
  const auto other = graph_database_path(home_.path(), "agent-2");
  EXPECT_TRUE(wait_for_promised_writes(file, 0ms));

  promise_writes(file);
  promise_writes(file);
  EXPECT_FALSE(wait_for_promised_writes(file, 20ms));
  EXPECT_TRUE(wait_for_promised_writes(other, 0ms));
  // The same file by other spellings of its path, and other files by spellings close to it.
  const auto folder = file.parent_path().native();
  const auto name = file.filename().native();
  const std::pair<std::string, bool> spellings[] = {
      {folder + "/./" + name, true},
      {folder + "//" + name, true},
      {folder + "/../" + file.parent_path().filename().native() + "/" + name, true},
      {"/." + folder + "/" + name, true},
      {folder + "/" + name + "/", false},
      {folder + "/" + name + "-wal", false},
      {folder + "/x/../" + name + "x", false},
      {name, false},
  };
  for (const auto& [spelling, same] : spellings) {
    EXPECT_EQ(wait_for_promised_writes(spelling, 0ms), !same) << spelling;
    // Waited for exactly when the file had a promise open.
    const auto wait = wait_for_promised_writes_of(spelling, 0ms, true);
    EXPECT_EQ(wait.waited, same) << spelling;
    EXPECT_EQ(wait.kept, !same) << spelling;
  }
  {
    // A promise made by another spelling is kept by this one.
    promise_writes(folder + "//./" + name);
    EXPECT_FALSE(wait_for_promised_writes(
        other.parent_path() / ".." / file.parent_path().filename() / name, 0ms));
    keep_promise(file);
    EXPECT_EQ(promised_writes_open(), 2u);
  }
  {
    KeepingPromise keeping(file);
    EXPECT_TRUE(wait_for_promised_writes(file, 0ms));
    EXPECT_FALSE(wait_for_promised_writes_of(file, 0ms, true).waited);
  }
  EXPECT_FALSE(wait_for_promised_writes(file, 0ms));

  std::filesystem::create_directories(file.parent_path());
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    auto store = open_graph_memory_store(file);
    EXPECT_TRUE(store);
    opened = true;
  });
  std::this_thread::sleep_for(50ms);
  keep_promise(file);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(opened.load());  // one promise is still open
  keep_promise(file);
  reader.join();
  EXPECT_TRUE(opened.load());
  EXPECT_TRUE(wait_for_promised_writes(file, 0ms));
  EXPECT_EQ(promised_writes_open(), 0u);
  EXPECT_FALSE(wait_for_promised_writes_of(file, 0ms, true).waited);
  // Held writes are waited for only by a wait that commits them.
  int commits = 0;
  hold_writes(file, [&] { ++commits; });
  EXPECT_FALSE(wait_for_promised_writes_of(file, 0ms, false).waited);
  EXPECT_EQ(commits, 0);
  EXPECT_TRUE(wait_for_promised_writes_of(file, 0ms, true).waited);
  EXPECT_EQ(commits, 1);
  release_held_writes(file);
  EXPECT_FALSE(wait_for_promised_writes_of(file, 0ms, true).waited);
}

}  // namespace
}  // namespace vesk::memory
