// The SQLite wrapper on files in a temporary folder: bindings and values, error texts and codes,
// transactions and savepoints, the writers' turns, the log's commits, checkpoints and room, and
// reused statements.
#include "velmiros/base/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sqlite/sqlite_log_writes.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::base {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->exec(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, score REAL, "
        "data BLOB, note TEXT)"));
  }

  std::int64_t count() {
    auto stmt = db_->prepare("SELECT COUNT(*) FROM items");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  std::optional<Database> db_;
};

TEST_F(SqliteTest, BindsAndReadsEveryValueKind) {
  auto insert =
      db_->prepare("INSERT INTO items (name, score, data, note) VALUES (:name, ?2, ?3, @note)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->parameter_count(), 4);
  const std::string blob("\0\x01\xff", 3);
  ASSERT_TRUE(insert->bind_text(":name", "it's; DROP TABLE items"));
  ASSERT_TRUE(insert->bind_double(2, 0.25));
  ASSERT_TRUE(insert->bind_blob(3, blob));
  ASSERT_TRUE(insert->bind_null("@note"));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db_->changes(), 1);
  std::int64_t first_id = db_->last_insert_rowid();

  // Reset keeps the bindings: only the name changes for the second row.
  insert->reset();
  ASSERT_TRUE(insert->bind_text(":name", "second"));
  ASSERT_TRUE(insert->bind_text("@note", "n"));
  ASSERT_TRUE(insert->run());

  auto select = db_->prepare("SELECT id, name, score, data, note FROM items ORDER BY id");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_count(), 5);
  EXPECT_EQ(select->column_name(1), "name");
  EXPECT_EQ(select->column_int64(0), first_id);
  EXPECT_EQ(select->column_text(1), "it's; DROP TABLE items");
  EXPECT_EQ(select->column_double(2), 0.25);
  EXPECT_EQ(select->column_blob(3), blob);
  EXPECT_TRUE(select->column_is_null(4));
  EXPECT_EQ(select->column_type(0), ColumnType::Integer);
  EXPECT_EQ(select->column_type(1), ColumnType::Text);
  EXPECT_EQ(select->column_type(2), ColumnType::Float);
  EXPECT_EQ(select->column_type(3), ColumnType::Blob);
  EXPECT_EQ(select->column_type(4), ColumnType::Null);
  EXPECT_EQ(select->column_optional_text(4), std::nullopt);
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_blob(3), blob);
  EXPECT_EQ(select->column_optional_text(4), "n");
  EXPECT_EQ(select->step(), false);
}

TEST_F(SqliteTest, ABorrowedTextIsStoredAsACopiedOneIs) {
  // Each text is bound once copied and once borrowed from a buffer that is overwritten as soon
  // as its row is in: the rows must hold the same type, length and bytes.
  const std::string texts[] = {"", "plain", std::string("nul\0inside", 10),
                               "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", std::string(100'000, 'x')};
  ASSERT_TRUE(db_->exec("CREATE TABLE texts (id INTEGER PRIMARY KEY, how TEXT, value TEXT)"));
  const std::string_view sql = "INSERT INTO texts (how, value) VALUES (?1, ?2)";
  for (const auto& text : texts) {
    auto copied = db_->prepare(sql);
    ASSERT_TRUE(copied);
    ASSERT_TRUE(copied->bind_text(1, "copied"));
    ASSERT_TRUE(copied->bind_text(2, text));
    ASSERT_TRUE(copied->run());
    std::string buffer = text;
    auto borrowed = db_->prepare(sql);
    ASSERT_TRUE(borrowed);
    ASSERT_TRUE(borrowed->bind_text(1, "borrowed"));
    ASSERT_TRUE(borrowed->bind_text_borrowed(2, buffer));
    ASSERT_TRUE(borrowed->run());
    borrowed->reset();
    borrowed->clear_bindings();
    buffer.assign(buffer.size(), '?');
  }
  // No value bound at all is NULL either way.
  auto empty = db_->prepare(sql);
  ASSERT_TRUE(empty && empty->bind_text_borrowed(2, std::string_view()) && empty->run());
  auto rows = db_->prepare(
      "SELECT a.id, typeof(a.value), typeof(b.value), length(CAST(a.value AS BLOB)), "
      "a.value = b.value FROM texts a JOIN texts b ON b.id = a.id + 1 WHERE a.how = 'copied'");
  ASSERT_TRUE(rows);
  int seen = 0;
  for (const auto& text : texts) {
    ASSERT_EQ(rows->step(), true);
    EXPECT_EQ(rows->column_text(1), rows->column_text(2)) << seen;
    EXPECT_EQ(rows->column_int64(3), static_cast<std::int64_t>(text.size())) << seen;
    EXPECT_EQ(rows->column_int64(4), 1) << seen;
    ++seen;
  }
  EXPECT_EQ(rows->step(), false);
  auto null_row = db_->prepare("SELECT typeof(value) FROM texts WHERE how IS NULL");
  ASSERT_TRUE(null_row && null_row->step().value_or(false));
  EXPECT_EQ(null_row->column_text(0), "null");
}

TEST_F(SqliteTest, ErrorsCarrySqlitesMessageAndCode) {
  auto bad = db_->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");

  auto insert = db_->prepare("INSERT INTO items (name) VALUES (?)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->bind_text(":missing", "x").error().message, "no parameter named :missing");
  ASSERT_TRUE(insert->bind_text(1, "dup"));
  ASSERT_TRUE(insert->run());
  insert->reset();
  auto duplicate = insert->run();
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().is_constraint());
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: items.name");
  // After a failed step the statement can run again.
  ASSERT_TRUE(insert->bind_text(1, "other"));
  EXPECT_TRUE(insert->run());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->exec("INSERT INTO items (name) VALUES ('dropped')"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->exec("INSERT INTO items (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ATransactionInsideAnotherIsASavepointOfIt) {
  auto outer = Transaction::begin(*db_);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(db_->exec("INSERT INTO items (name) VALUES ('outer')"));
  {
    auto undone = Transaction::begin(*db_);
    ASSERT_TRUE(undone);
    ASSERT_TRUE(db_->exec("INSERT INTO items (name) VALUES ('undone')"));
  }
  {
    auto released = Transaction::begin(*db_);
    ASSERT_TRUE(released);
    ASSERT_TRUE(db_->exec("INSERT INTO items (name) VALUES ('released')"));
    ASSERT_TRUE(released->commit());
  }
  // Only its own rows went; the outer transaction is still open and holds the rest.
  EXPECT_TRUE(db_->in_transaction());
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(outer->rollback());
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, AFailedCommitLeavesItsTransactionOpenAndTheNextOneCommits) {
  ASSERT_TRUE(db_->exec(
      "PRAGMA foreign_keys = ON; CREATE TABLE owners (id INTEGER PRIMARY KEY); "
      "CREATE TABLE pets (owner INTEGER REFERENCES owners(id) DEFERRABLE INITIALLY DEFERRED)"));
  for (int round = 0; round < 3; ++round) {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->exec("INSERT INTO pets (owner) VALUES (7)"));
    // The deferred key is checked at COMMIT, which fails and leaves everything as it was.
    auto failed = tx->commit();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "FOREIGN KEY constraint failed");
    EXPECT_TRUE(db_->in_transaction());
    ASSERT_TRUE(db_->exec("INSERT INTO owners (id) VALUES (7)"));
    ASSERT_TRUE(tx->commit()) << round;
    EXPECT_FALSE(db_->in_transaction());
    ASSERT_TRUE(db_->exec("DELETE FROM pets; DELETE FROM owners"));
  }
  // Begun and rolled back by hand, as the stores' own texts do.
  ASSERT_TRUE(db_->exec("BEGIN"));
  ASSERT_TRUE(db_->exec("INSERT INTO items (name) VALUES ('undone')"));
  ASSERT_TRUE(db_->exec("ROLLBACK"));
  auto again = db_->exec("ROLLBACK");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "cannot rollback - no transaction is active");
  EXPECT_EQ(count(), 0);
}

// Two connections of one file sharing a writer signal, as the pool's connections do.
TEST(SqliteWriters, AWaitingWriterGetsTheLockWhenItIsFreeAndGivesUpAfterItsLimit) {
  test_support::TestDir dir;
  const auto path = dir.path() / "w.db";
  auto signal = make_write_lock_signal();
  auto open = [&](std::chrono::milliseconds limit) {
    auto db = Database::open(path);
    EXPECT_TRUE(db && db->apply_standard_pragmas(static_cast<int>(limit.count())));
    db->wait_for_writers(signal, limit);
    return std::move(*db);
  };
  Database holder = open(std::chrono::milliseconds(5000));
  ASSERT_TRUE(holder.exec("CREATE TABLE t (v INTEGER)"));
  // Set up as the busy time-out, which other statements keep.
  EXPECT_EQ(*holder.pragma_value("busy_timeout"), "5000");

  auto held = Transaction::begin(holder);
  ASSERT_TRUE(held);
  ASSERT_TRUE(holder.exec("INSERT INTO t VALUES (1)"));
  {
    Database impatient = open(std::chrono::milliseconds(30));
    const auto start = std::chrono::steady_clock::now();
    auto refused = Transaction::begin(impatient);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_busy()) << refused.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  }
  Database waiting = open(std::chrono::milliseconds(20000));
  std::jthread writer([&] {
    auto begun = Transaction::begin(waiting);
    ASSERT_TRUE(begun) << begun.error().message;
    ASSERT_TRUE(waiting.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(begun->commit());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(held->commit());
  writer.join();
  auto sum = holder.prepare("SELECT SUM(v) FROM t");
  ASSERT_TRUE(sum && sum->step().value_or(false));
  EXPECT_EQ(sum->column_int64(0), 3);
}

// Connections of one file sharing a signal, each with the busy time-out `limit`.
class SqliteWriterTurns : public ::testing::Test {
 protected:
  Database open(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto db = Database::open(path_);
    EXPECT_TRUE(db && db->apply_standard_pragmas(static_cast<int>(limit.count())));
    db->wait_for_writers(signal_, limit);
    return std::move(*db);
  }
  std::vector<std::int64_t> column(Database& db, const std::string& sql) {
    std::vector<std::int64_t> values;
    auto rows = db.prepare(sql);
    EXPECT_TRUE(rows);
    while (rows->step().value_or(false)) values.push_back(rows->column_int64(0));
    return values;
  }
  void wait_until_queued(std::size_t count) {
    while (waiting_writers(*signal_) < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  test_support::TestDir dir_;
  std::filesystem::path path_ = dir_.path() / "w.db";
  std::shared_ptr<WriteLockSignal> signal_ = make_write_lock_signal();
};

TEST_F(SqliteWriterTurns, WaitingWritersGetTheLockInTheOrderTheyAskedForIt) {
  Database holder = open();
  ASSERT_TRUE(holder.exec("CREATE TABLE t (v INTEGER)"));
  auto held = Transaction::begin(holder);
  ASSERT_TRUE(held);
  std::vector<Database> writers;
  for (int i = 0; i < 5; ++i) writers.push_back(open());
  std::vector<std::jthread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      auto begun = Transaction::begin(writers[i]);
      ASSERT_TRUE(begun) << begun.error().message;
      ASSERT_TRUE(writers[i].exec("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
      ASSERT_TRUE(begun->commit());
    });
    // The next one asks only once this one waits, so the order of asking is certain.
    wait_until_queued(static_cast<std::size_t>(i + 1));
  }
  ASSERT_TRUE(held->commit());
  threads.clear();
  EXPECT_EQ(column(holder, "SELECT v FROM t ORDER BY rowid"),
            (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(waiting_writers(*signal_), 0u);
}

TEST_F(SqliteWriterTurns, ManyWritersAtOnceLoseNothingAndEveryWayOutLetsTheNextIn) {
  Database setup = open();
  ASSERT_TRUE(setup.exec("CREATE TABLE t (writer INTEGER, n INTEGER)"));
  constexpr int kWriters = 8;
  constexpr int kEach = 40;
  std::vector<Database> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(open());
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        Database& db = writers[w];
        for (int n = 0; n < kEach; ++n) {
          auto begun = Transaction::begin(db);
          ASSERT_TRUE(begun) << begun.error().message;
          auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2)");
          ASSERT_TRUE(insert && insert->bind_int64(1, w) && insert->bind_int64(2, n));
          ASSERT_TRUE(insert->run());
          // Every third one is rolled back, every fifth ended by its guard without a word,
          // every seventh fails inside (a statement SQLite refuses); the rest commit.
          if (n % 3 == 0) {
            ASSERT_TRUE(begun->rollback());
          } else if (n % 5 == 0) {
            continue;
          } else if (n % 7 == 0) {
            EXPECT_FALSE(db.exec("INSERT INTO missing VALUES (1)"));
            ASSERT_TRUE(begun->commit());
          } else {
            ASSERT_TRUE(begun->commit());
          }
        }
      });
    }
  }
  std::vector<std::int64_t> expected;
  for (int n = 0; n < kEach; ++n) {
    if (n % 3 != 0 && n % 5 != 0) expected.push_back(n);
  }
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(column(setup, "SELECT n FROM t WHERE writer = " + std::to_string(w) + " ORDER BY n"),
              expected)
        << "writer " << w;
  }
  // Nobody holds a turn now: a writer with no time to wait gets the lock at once.
  Database last = open(std::chrono::milliseconds(1));
  EXPECT_TRUE(last.begin_immediate());
}

TEST_F(SqliteWriterTurns, AKeptTurnLetsTheNextWriterInOnlyWhenItIsLetGo) {
  Database holder = open();
  ASSERT_TRUE(holder.exec("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(holder.hold_write_turn());
  ASSERT_TRUE(holder.begin_immediate());
  Database waiting = open();
  std::atomic<bool> begun = false;
  std::jthread writer([&] {
    auto transaction = Transaction::begin(waiting);
    ASSERT_TRUE(transaction) << transaction.error().message;
    begun = true;
    ASSERT_TRUE(waiting.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(transaction->commit());
  });
  wait_until_queued(1);
  ASSERT_TRUE(holder.exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(holder.exec("COMMIT"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(begun);
  // A writer that waits past its limit for a kept turn gives up as SQLite's busy wait does.
  {
    Database impatient = open(std::chrono::milliseconds(30));
    auto refused = impatient.begin_immediate();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_busy()) << refused.error().message;
    EXPECT_EQ(refused.error().message, "database is locked");
  }
  holder.release_write_turn();
  writer.join();
  EXPECT_TRUE(begun);
  EXPECT_EQ(column(holder, "SELECT v FROM t ORDER BY rowid"), (std::vector<std::int64_t>{1, 2}));
}

// The checkpoint the main database's checkpoint thread runs for its writers. The test keeps the
// writers' turn: a checkpoint that holds the writers back waits for it, one that does not
// returns at once.
TEST_F(SqliteWriterTurns, ALongLogIsCopiedWithTheWritersHeldOnlyWhenNothingElseBeginsItAgain) {
  using Outcome = Database::LogCheckpoint;
  struct Case {
    const char* name;
    int restart_frames;
    bool reader_behind;  // a reader's snapshot keeps the first copy short of the log's end
    Outcome outcome;
  };
  const Case cases[] = {
      {"a log shorter than the length is only copied", 10000, true, Outcome::Copied},
      // As the checkpoint after one that held the writers finds the log: a second hold would
      // make the writers wait for its syncs for nothing.
      {"a long log wholly copied, nothing committed since", 20, false, Outcome::Copied},
      {"a long log a reader kept from being wholly copied", 20, true,
       Outcome::CopiedWithTheWritersHeld},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = dir_.path() / ("log" + std::to_string(++n) + ".db");
    Database writer = open();
    Database checkpointer = open();
    auto commit_rows = [&](int rows) {
      for (int i = 0; i < rows; ++i) {
        ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1, zeroblob(3000))"));
      }
    };
    ASSERT_TRUE(writer.exec("CREATE TABLE t (v INTEGER, data BLOB)"));
    commit_rows(30);
    std::optional<Database> reader;
    if (c.reader_behind) {
      reader.emplace(open());
      ASSERT_TRUE(reader->exec("BEGIN"));
      EXPECT_EQ(column(*reader, "SELECT COUNT(*) FROM t"), std::vector<std::int64_t>{30});
      commit_rows(10);
    }
    // Some 60 frames, each commit's two or three.
    auto long_log = checkpointer.checkpoint();
    ASSERT_TRUE(long_log);
    EXPECT_GT(*long_log, 40);
    Database holder = open();
    ASSERT_TRUE(holder.hold_write_turn());
    auto done = std::async(std::launch::async,
                           [&] { return checkpointer.checkpoint_for_writers(c.restart_frames); });
    if (c.outcome == Outcome::CopiedWithTheWritersHeld) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (waiting_writers(*signal_) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(waiting_writers(*signal_), 1u);
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      ASSERT_TRUE(reader->exec("COMMIT"));
      reader.reset();
      holder.release_write_turn();
    }
    const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Let go in every case, so that a checkpoint still waiting ends before the test does.
    holder.release_write_turn();
    ASSERT_TRUE(returned);
    auto outcome = done.get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome);
    if (c.restart_frames > 1000) continue;
    // The next commit begins the log again from its start.
    commit_rows(1);
    auto frames = checkpointer.checkpoint();
    ASSERT_TRUE(frames);
    EXPECT_LE(*frames, 3);
    EXPECT_EQ(column(writer, "SELECT COUNT(*) FROM t"),
              std::vector<std::int64_t>{c.reader_behind ? 41 : 31});
  }
}

// What a process killed right after a commit leaves: the database and its log as the system has
// them (no shared-memory index, so the log is read back from its frames and their checksums).
// Opened through SQLite's own file layer; the rows' sum, or nullopt when it does not open whole.
std::optional<std::int64_t> sum_after_a_kill(const std::filesystem::path& path,
                                             const std::filesystem::path& copy) {
  std::filesystem::remove_all(copy);
  std::filesystem::create_directories(copy);
  const auto db = copy / "copy.db";
  std::filesystem::copy_file(path, db);
  std::filesystem::path log = path;
  log += "-wal";
  if (std::filesystem::exists(log)) std::filesystem::copy_file(log, copy / "copy.db-wal");
  sqlite3* raw = nullptr;
  std::optional<std::int64_t> sum;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW &&
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok") {
      sqlite3_stmt* total = nullptr;
      if (sqlite3_prepare_v2(raw, "SELECT COALESCE(SUM(v), 0) + COUNT(*) FROM t", -1, &total,
                             nullptr) == SQLITE_OK &&
          sqlite3_step(total) == SQLITE_ROW) {
        sum = sqlite3_column_int64(total, 0);
      }
      sqlite3_finalize(total);
    }
    sqlite3_finalize(check);
  }
  sqlite3_close_v2(raw);
  return sum;
}

TEST(SqliteLog, EveryCommitIsInTheFilesWhenItReturnsWhateverItsShape) {
  struct Case {
    const char* name;
    int cache_pages;  // a small cache makes SQLite write pages of a transaction early and again
    int rows;         // per transaction
    int blob_bytes;
    bool rewrite;    // the transaction changes its own rows again (pages written twice)
    int rounds = 6;  // transactions, the n-th with `rows + n` rows
  };
  const Case cases[] = {
      {"small commits", 2000, 1, 10, false},
      {"one page and many", 2000, 40, 300, false},
      {"blobs over many pages", 2000, 3, 20000, false},
      {"a transaction larger than the cache", 10, 200, 2000, false},
      {"pages written twice in one transaction", 10, 120, 3000, true},
      // A page per row: commits of 10 to 49 pages, around the most written in one call.
      {"commits of every size around one write's", 2000, 10, 3900, false, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TestDir dir;
    const auto path = dir.path() / "log.db";
    auto db = Database::open(path);
    ASSERT_TRUE(db && db->apply_standard_pragmas());
    ASSERT_TRUE(db->set_pragma("cache_size", std::to_string(c.cache_pages)));
    ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER, data BLOB)"));
    // Another connection reads along through this layer as well.
    auto reader = Database::open(path);
    ASSERT_TRUE(reader && reader->apply_standard_pragmas());
    std::int64_t expected = 0;
    for (int round = 0; round < c.rounds; ++round) {
      const int rows = c.rows + (c.rounds > 6 ? round : 0);
      auto transaction = Transaction::begin(*db);
      ASSERT_TRUE(transaction);
      for (int i = 0; i < rows; ++i) {
        auto insert = db->prepare("INSERT INTO t VALUES (?1, zeroblob(?2))");
        ASSERT_TRUE(insert && insert->bind_int64(1, round * 1000 + i) &&
                    insert->bind_int64(2, c.blob_bytes) && insert->run());
        expected += round * 1000 + i + 1;
      }
      if (c.rewrite) {
        ASSERT_TRUE(db->exec("UPDATE t SET v = v + 1, data = zeroblob(length(data) + 1)"));
        expected += rows * (round + 1);
      }
      auto committed = transaction->commit();
      ASSERT_TRUE(committed) << committed.error().message;
      auto seen = reader->prepare("SELECT COALESCE(SUM(v), 0) + COUNT(*) FROM t");
      ASSERT_TRUE(seen && seen->step().value_or(false));
      EXPECT_EQ(seen->column_int64(0), expected) << "round " << round;
      EXPECT_EQ(sum_after_a_kill(path, dir.path() / "killed"), expected) << "round " << round;
    }
    // A checkpoint and a log started afresh go on the same way.
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    auto transaction = Transaction::begin(*db);
    ASSERT_TRUE(transaction && db->exec("INSERT INTO t VALUES (7, zeroblob(5000))"));
    ASSERT_TRUE(transaction->commit());
    expected += 8;
    EXPECT_EQ(sum_after_a_kill(path, dir.path() / "killed"), expected);
  }
}

// Six commits of 20 pages each, one after another on one connection, in a process that has
// written no log before; ends it with the number of buffers then kept for the logs' runs.
// The program run again for the case made the folder of `path` for itself: it goes first.
// Without the exit handlers: the leak check of a sanitizer build would set a code of its own.
[[noreturn]] void remove_folder_and_exit(const std::filesystem::path& path, int code) {
  std::error_code ignored;
  std::filesystem::remove_all(path.parent_path(), ignored);
  std::_Exit(code);
}

[[noreturn]] void commit_large_runs_and_exit(const std::filesystem::path& path) {
  auto db = Database::open(path);
  if (!db || !db->apply_standard_pragmas() || !db->exec("CREATE TABLE t (data BLOB)")) {
    remove_folder_and_exit(path, 100);
  }
  for (int round = 0; round < 6; ++round) {
    if (!db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                  "INSERT INTO t SELECT zeroblob(3900) FROM n")) {
      remove_folder_and_exit(path, 101);
    }
  }
  remove_folder_and_exit(path, static_cast<int>(sqlite_detail::kept_log_buffers()));
}

// Runs that follow one another take the same kept buffer again (the death test runs the program
// again for the case, so that no earlier test's buffers count).
TEST(SqliteLogDeathTest, CommitsOneAfterAnotherGatherTheirFramesInOneKeptBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TestDir dir;
  EXPECT_EXIT(commit_large_runs_and_exit(dir.path() / "log.db"), testing::ExitedWithCode(1), "");
}

// When a writer's commits checkpoint the log. No checkpoint thread: the committer checkpoints
// itself, seen as the table's page changing in the database file. Each commit rewrites the one
// row of page 2, one frame of the log.
class SqliteCheckpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(path_);
    ASSERT_TRUE(opened && opened->apply_standard_pragmas());
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->exec("CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (0)"));
    db_->wait_for_writers(signal_, std::chrono::milliseconds(1000));
    seen_ = page_in_file();
  }

  std::string page_in_file() {
    std::ifstream file(path_, std::ios::binary);
    std::string page(kPageSize, '\0');
    file.seekg(kPageSize);
    file.read(page.data(), kPageSize);
    return page;
  }

  // One commit; true when it checkpointed (the file's page changed).
  bool commit_checkpoints() {
    EXPECT_TRUE(db_->exec("UPDATE t SET v = v + 1"));
    ++commits_;
    auto page = page_in_file();
    if (page == seen_) return false;
    seen_ = std::move(page);
    return true;
  }

  // The number of the next commit that checkpoints (within `most` commits, else 0).
  int next_checkpoint(int most = 5000) {
    for (int i = 0; i < most; ++i) {
      if (commit_checkpoints()) return commits_;
    }
    return 0;
  }

  static constexpr int kPageSize = 4096;
  test_support::TestDir dir_;
  std::filesystem::path path_ = dir_.path() / "log.db";
  std::shared_ptr<WriteLockSignal> signal_ = make_write_lock_signal();
  std::optional<Database> db_;
  std::string seen_;
  int commits_ = 0;
};

TEST_F(SqliteCheckpoints, ALogIsCheckpointedOnceItHoldsItsStretchOfFramesAndBegunAgain) {
  // Each checkpoint copies the whole log, which the next commit begins again from its start;
  // the new log is checkpointed once it holds as many frames again.
  constexpr int kFrames = kLogFramesPerCheckpoint;
  std::vector<int> at;
  for (int i = 0; i < 4; ++i) at.push_back(next_checkpoint(2 * kFrames));
  ASSERT_NE(at.front(), 0);
  EXPECT_LE(at.front(), kFrames);
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_NEAR(at[i] - at[i - 1], kFrames, 3) << "checkpoint " << i;
  }
  auto value = db_->prepare("SELECT v FROM t");
  ASSERT_TRUE(value && value->step().value_or(false));
  EXPECT_EQ(value->column_int64(0), commits_);
}

TEST_F(SqliteCheckpoints, AGrowingLogAsksForACheckpointAtEachStretchOfFramesNotAtEveryCommit) {
  // A checkpoint thread that copies nothing: the log only grows. Every commit from the
  // stretch's last frame on asking would wake it thousands of times (fewer when asks meet).
  constexpr int kFrames = kLogFramesPerCheckpoint;
  std::atomic<int> asks = 0;
  std::jthread checkpointer([&](std::stop_token stop) {
    while (wait_for_checkpoint_request(*signal_, stop)) ++asks;
  });
  // The thread is waiting well before the stretch's last frame (else the committer would
  // checkpoint itself, and the commit below would see it).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3 * kFrames + kFrames / 2; ++i) {
    ASSERT_FALSE(commit_checkpoints()) << commits_;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (asks.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // At the end of the log's first, second and third stretch of frames.
  EXPECT_EQ(asks.load(), 3);
}

// Room made at the end of a log (Database::make_log_room) by a second connection taking its turn
// with the writer's, as the main database's checkpoint thread makes it.
class SqliteLogRoom : public ::testing::Test {
 protected:
  Database open(int cache_pages = 2000) {
    auto db = Database::open(path_);
    EXPECT_TRUE(db && db->apply_standard_pragmas());
    EXPECT_TRUE(db->set_pragma("cache_size", std::to_string(cache_pages)));
    db->wait_for_writers(signal_, std::chrono::milliseconds(20000));
    return std::move(*db);
  }
  std::uintmax_t log_size() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_path(), ec);
    return ec ? 0 : size;
  }
  std::filesystem::path log_path() const {
    auto log = path_;
    log += "-wal";
    return log;
  }
  // Whether the log file's bytes in [from, to) are all zero.
  bool zeros(std::uintmax_t from, std::uintmax_t to) const {
    std::ifstream file(log_path(), std::ios::binary);
    std::string bytes(to - from, '\1');
    file.seekg(static_cast<std::streamoff>(from));
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file && bytes.find_first_not_of('\0') == std::string::npos;
  }

  static constexpr std::uintmax_t kFrameSize = 24 + 4096;
  test_support::TestDir dir_;
  std::filesystem::path path_ = dir_.path() / "room.db";
  std::shared_ptr<WriteLockSignal> signal_ = make_write_lock_signal();
};

TEST_F(SqliteLogRoom, CommitsIntoTheRoomAreInTheFilesAsCommitsThatGrowTheLogAre) {
  struct Case {
    const char* name;
    int cache_pages;
    int rows;  // per transaction
    int blob_bytes;
    bool rewrite;     // the transaction changes its own rows again (pages written twice)
    int room_frames;  // made before each transaction
    int rounds = 6;
  };
  const Case cases[] = {
      {"small commits inside a large room", 2000, 1, 10, false, 200},
      {"blobs over many pages, past a small room", 2000, 3, 20000, false, 4},
      {"a transaction larger than the cache", 10, 200, 2000, false, 40},
      {"pages written twice in one transaction", 10, 120, 3000, true, 40},
      // A page per row: commits of 10 to 49 pages, each ending inside the room, at its end or
      // past it.
      {"commits of every size around the room's end", 2000, 10, 3900, false, 30, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(log_path());
    {
      Database db = open(c.cache_pages);
      Database roomer = open();
      ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER, data BLOB)"));
      std::int64_t expected = 0;
      for (int round = 0; round < c.rounds; ++round) {
        const auto before = log_size();
        ASSERT_TRUE(roomer.make_log_room(c.room_frames));
        const auto after = log_size();
        // Whole frames of zeros past what was there, no more than asked for; asked again at
        // once, nothing more.
        EXPECT_LE(after - before, c.room_frames * kFrameSize) << "round " << round;
        if (after > before) {
          EXPECT_EQ((after - 32) % kFrameSize, 0u) << "round " << round;
          EXPECT_TRUE(zeros(before, after)) << "round " << round;
        }
        ASSERT_TRUE(roomer.make_log_room(c.room_frames));
        EXPECT_EQ(log_size(), after) << "round " << round;

        const int rows = c.rows + (c.rounds > 6 ? round : 0);
        auto transaction = Transaction::begin(db);
        ASSERT_TRUE(transaction);
        for (int i = 0; i < rows; ++i) {
          auto insert = db.prepare("INSERT INTO t VALUES (?1, zeroblob(?2))");
          ASSERT_TRUE(insert && insert->bind_int64(1, round * 1000 + i) &&
                      insert->bind_int64(2, c.blob_bytes) && insert->run());
          expected += round * 1000 + i + 1;
        }
        if (c.rewrite) {
          ASSERT_TRUE(db.exec("UPDATE t SET v = v + 1, data = zeroblob(length(data) + 1)"));
          expected += rows * (round + 1);
        }
        auto committed = transaction->commit();
        ASSERT_TRUE(committed) << committed.error().message;
        auto seen = roomer.prepare("SELECT COALESCE(SUM(v), 0) + COUNT(*) FROM t");
        ASSERT_TRUE(seen && seen->step().value_or(false));
        EXPECT_EQ(seen->column_int64(0), expected) << "round " << round;
        EXPECT_EQ(sum_after_a_kill(path_, dir_.path() / "killed"), expected) << "round " << round;
      }
    }
  }
}

TEST_F(SqliteLogRoom, RoomMadeWhileAWriterCommitsNeverTouchesItsFrames) {
  Database db = open();
  Database roomer = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER, data BLOB)"));
  std::atomic<bool> done = false;
  std::int64_t expected = 0;
  std::jthread writer([&] {
    // Commits of one to nine pages.
    auto commits = [&] {
      for (int round = 0; round < 300; ++round) {
        auto transaction = Transaction::begin(db);
        ASSERT_TRUE(transaction);
        auto insert = db.prepare("INSERT INTO t VALUES (?1, zeroblob(?2))");
        ASSERT_TRUE(insert && insert->bind_int64(1, round) &&
                    insert->bind_int64(2, 4000 * (round % 9)) && insert->run());
        ASSERT_TRUE(transaction->commit());
        expected += round + 1;
      }
    };
    commits();
    done = true;
  });
  int made = 0;
  while (!done) {
    ASSERT_TRUE(roomer.make_log_room(3 + made % 7));
    ++made;
  }
  writer.join();
  EXPECT_GT(made, 0);
  EXPECT_EQ(sum_after_a_kill(path_, dir_.path() / "killed"), expected);
}

// A writer's turn taken when the room is asked for: the room waits for it to be let go, up to a
// bound, and never takes the writer's frames.
TEST_F(SqliteLogRoom, RoomWaitsForAWriterThatHoldsItsTurnUpToABound) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;
    bool made;
  };
  const Case cases[] = {
      {"a turn held for a moment", std::chrono::milliseconds(10), true},
      {"a turn held past the bound", std::chrono::milliseconds(1500), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(log_path());
    Database db = open();
    Database roomer = open();
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER, data BLOB)"));
    auto transaction = Transaction::begin(db);
    ASSERT_TRUE(transaction);
    auto insert = db.prepare("INSERT INTO t VALUES (7, zeroblob(9000))");
    ASSERT_TRUE(insert && insert->run());
    std::jthread writer([&] {
      std::this_thread::sleep_for(c.held);
      EXPECT_TRUE(transaction->commit());
    });
    const auto before = log_size();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(roomer.make_log_room(20));
    const auto waited = std::chrono::steady_clock::now() - asked;
    if (c.made) {
      EXPECT_GE(waited, c.held);
    } else {
      EXPECT_LT(waited, c.held);
      EXPECT_EQ(log_size(), before);
    }
    writer.join();
    if (c.made) {
      // The writer's frames first, the room past them.
      EXPECT_GT(log_size(), 32 + 3 * kFrameSize);
      ASSERT_TRUE(roomer.make_log_room(20));
    }
    EXPECT_EQ(sum_after_a_kill(path_, dir_.path() / "killed"), 8);
  }
}

TEST_F(SqliteLogRoom, NoRoomIsMadeWithoutALogOrWithoutTheWritersSignal) {
  auto memory = Database::open(":memory:");
  ASSERT_TRUE(memory);
  memory->wait_for_writers(signal_, std::chrono::milliseconds(1000));
  EXPECT_TRUE(memory->make_log_room(100));

  // A rollback journal instead of a log.
  auto journal = Database::open(path_);
  ASSERT_TRUE(journal && journal->exec("CREATE TABLE t (v INTEGER)"));
  journal->wait_for_writers(signal_, std::chrono::milliseconds(1000));
  EXPECT_TRUE(journal->make_log_room(100));
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  // A log, but a connection outside the writers' turns.
  auto alone = Database::open(path_);
  ASSERT_TRUE(alone && alone->apply_standard_pragmas());
  ASSERT_TRUE(alone->exec("INSERT INTO t VALUES (1)"));
  const auto size = log_size();
  EXPECT_TRUE(alone->make_log_room(100));
  EXPECT_EQ(log_size(), size);
}

// Savepoints keep the pages they change in a journal held in memory; one that changes far more
// than a few pages takes back exactly its own changes, nested or not, and what is kept survives.
TEST(SqliteSavepoints, LargeSavepointsTakeBackExactlyTheirOwnChanges) {
  struct Case {
    const char* name;
    int blob_bytes;    // each of the 40 rows' blob, rewritten by the savepoints
    int nested;        // savepoints inside the first one, each rewriting every row again
    bool keep_nested;  // released (kept) rather than rolled back
    bool keep_outer;
  };
  const Case cases[] = {
      {"a few pages, rolled back", 300, 0, false, false},
      {"two megabytes, rolled back", 50'000, 0, false, false},
      {"two megabytes, kept", 50'000, 0, false, true},
      {"twenty megabytes, past a journal of 16 MiB", 500'000, 0, false, false},
      {"sixty-four megabytes, rolled back", 1'600'000, 0, false, false},
      {"nested, the inner ones rolled back", 20'000, 3, false, true},
      {"nested, all kept", 20'000, 3, true, true},
      {"nested and kept inside one rolled back", 20'000, 3, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TestDir dir;
    const auto path = dir.path() / "savepoints.db";
    std::int64_t expected = 0;
    {
      auto db = Database::open(path);
      ASSERT_TRUE(db && db->apply_standard_pragmas());
      ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, data BLOB)"));
      for (int i = 0; i < 40; ++i) {
        auto insert = db->prepare("INSERT INTO t VALUES (?1, 1, randomblob(?2))");
        ASSERT_TRUE(insert && insert->bind_int64(1, i) && insert->bind_int64(2, c.blob_bytes) &&
                    insert->run());
      }
      // Every row's every byte.
      auto digest = [&] {
        auto rows = db->prepare("SELECT id, v, data FROM t ORDER BY id");
        EXPECT_TRUE(rows);
        std::string all;
        while (rows->step().value_or(false)) {
          all += std::to_string(rows->column_int64(0)) + ":" +
                 std::to_string(rows->column_int64(1)) + ":" +
                 std::to_string(std::hash<std::string_view>{}(rows->column_blob_view(2))) + " ";
        }
        return all;
      };
      const std::string before = digest();
      const std::string rewrite =
          "UPDATE t SET v = v + 1, data = randomblob(length(data) + id % 7)";
      auto outer = Transaction::begin(*db);
      ASSERT_TRUE(outer);
      auto first = Transaction::begin(*db);  // a savepoint of the outer transaction
      ASSERT_TRUE(first);
      auto rewritten = db->exec(rewrite);
      ASSERT_TRUE(rewritten) << rewritten.error().message << " " << rewritten.error().code;
      expected = 80;
      const std::string after_first = digest();
      for (int n = 0; n < c.nested; ++n) {
        auto inner = Transaction::begin(*db);
        ASSERT_TRUE(inner && db->exec(rewrite));
        if (c.keep_nested) {
          ASSERT_TRUE(inner->commit());
          expected += 40;
        } else {
          ASSERT_TRUE(inner->rollback());
          EXPECT_EQ(digest(), after_first) << "nested " << n;
        }
      }
      if (c.keep_outer) {
        ASSERT_TRUE(first->commit());
      } else {
        ASSERT_TRUE(first->rollback());
        EXPECT_EQ(digest(), before);
        expected = 40;
      }
      ASSERT_TRUE(outer->commit());
    }
    auto reopened = Database::open(path);
    ASSERT_TRUE(reopened);
    auto check = reopened->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    auto sum = reopened->prepare("SELECT SUM(v), COUNT(*) FROM t");
    ASSERT_TRUE(sum && sum->step().value_or(false));
    EXPECT_EQ(sum->column_int64(0), expected);
    EXPECT_EQ(sum->column_int64(1), 40);
  }
}

TEST_F(SqliteTest, AReusedStatementStartsAfreshAndTwoOfOneTextRunApart) {
  const std::string insert = "INSERT INTO items (name, note) VALUES (?1, ?2)";
  {
    auto first = db_->prepare(insert);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind_text(1, "a") && first->bind_text(2, "kept?"));
    ASSERT_TRUE(first->run());
  }
  {
    // The same text again: the earlier binding of ?2 is gone, so the note is null.
    auto again = db_->prepare(insert);
    ASSERT_TRUE(again && again->bind_text(1, "b"));
    ASSERT_TRUE(again->run());
  }
  auto note = db_->prepare("SELECT note FROM items WHERE name = ?1");
  ASSERT_TRUE(note && note->bind_text(1, "b") && note->step().value_or(false));
  EXPECT_TRUE(note->column_is_null(0));

  // Two statements of one text at once, one left in the middle of its rows.
  const std::string names = "SELECT name FROM items ORDER BY name";
  auto outer = db_->prepare(names);
  ASSERT_TRUE(outer && outer->step().value_or(false));
  EXPECT_EQ(outer->column_text(0), "a");
  {
    auto inner = db_->prepare(names);
    ASSERT_TRUE(inner && inner->step().value_or(false));
    EXPECT_EQ(inner->column_text(0), "a");
  }
  ASSERT_TRUE(outer->step().value_or(false));
  EXPECT_EQ(outer->column_text(0), "b");
  // A statement may outlive its connection.
  db_.reset();
}

// A statement is found again by its text wherever the text lives: a text at an address that held
// another one before gets a statement of its own text, and so does each of more texts than the
// connection keeps.
TEST_F(SqliteTest, AReusedStatementIsOneOfTheTextAskedForWhereverTheTextLives) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;  // asked for afterwards from the same buffer
    std::int64_t answer;
  };
  const Case cases[] = {
      {"the same text", "SELECT 1", "SELECT 1", 1},
      {"another text of the same length", "SELECT 1", "SELECT 2", 2},
      {"a shorter text, the start of the first", "SELECT 12", "SELECT 1", 1},
      {"a longer text that starts with the first", "SELECT 1", "SELECT 12", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    buffer.reserve(64);
    const char* place = buffer.data();
    buffer = c.first;
    {
      auto first = db_->prepare(buffer);
      ASSERT_TRUE(first && first->step().value_or(false));
    }
    buffer = c.second;
    ASSERT_EQ(buffer.data(), place);
    auto second = db_->prepare(buffer);
    ASSERT_TRUE(second && second->step().value_or(false));
    EXPECT_EQ(second->column_int64(0), c.answer);
  }
  // No text at all, from no address: refused by SQLite each time, never taken for a remembered
  // one.
  for (int round = 0; round < 2; ++round) {
    auto none = db_->prepare(std::string_view());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "bad parameter or other API misuse");
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string sql = "SELECT " + std::to_string(i);
      auto statement = db_->prepare(sql);
      ASSERT_TRUE(statement && statement->step().value_or(false));
      EXPECT_EQ(statement->column_int64(0), i) << sql << ", round " << round;
    }
  }
}

// A statement goes back among those of its own text whether it was taken from the connection's
// kept ones, made while every kept one of its text was in use, or made for a text seen first;
// two texts asked for from one buffer in turns never get each other's statements, and one taken
// from the kept ones may outlive its connection.
TEST_F(SqliteTest, AStatementGoesBackAmongThoseOfItsOwnTextHoweverItWasMade) {
  std::string buffer;
  buffer.reserve(64);
  const auto answer = [](Statement& statement) {
    return statement.step().value_or(false) ? statement.column_int64(0) : -1;
  };
  for (int round = 0; round < 3; ++round) {
    for (const std::int64_t value : {1, 2, 1, 2}) {
      buffer = "SELECT " + std::to_string(value);
      auto first = db_->prepare(buffer);
      auto second = db_->prepare(buffer);
      ASSERT_TRUE(first && second);
      {
        auto third = db_->prepare(buffer);
        ASSERT_TRUE(third);
        EXPECT_EQ(answer(*third), value) << "round " << round;
      }
      EXPECT_EQ(answer(*second), value) << "round " << round;
      EXPECT_EQ(answer(*first), value) << "round " << round;
    }
  }
  buffer = "SELECT 1";
  auto kept = db_->prepare(buffer);
  ASSERT_TRUE(kept);
  db_.reset();
  EXPECT_EQ(answer(*kept), 1);
}

TEST(Sqlite, FileDatabaseTakesTheStandardPragmasAndRefusesOddPragmaText) {
  test_support::TestDir dir;
  auto db = Database::open(dir.path() / "store.db");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->apply_standard_pragmas(1234));
  EXPECT_EQ(db->pragma_value("journal_mode"), "wal");
  EXPECT_EQ(db->pragma_value("foreign_keys"), "1");
  EXPECT_EQ(db->pragma_value("busy_timeout"), "1234");
  EXPECT_FALSE(db->set_pragma("foreign_keys", "ON; DROP TABLE x"));
  EXPECT_FALSE(db->pragma_value("journal_mode; x"));

  auto missing = Database::open(dir.path() / "absent.db", {.read_only = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().primary_code(), 14);  // cannot open
}

}  // namespace
}  // namespace velmiros::base
