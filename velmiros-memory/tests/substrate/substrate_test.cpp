// The memory substrate and its connection pool: opening and migrating the file, indexes and plans,
// pool settings and waits, the writers' lock and cache, connection lifetimes and lock probes.
#include "velmiros/memory/substrate/substrate.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "memory_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/db/migration.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::memory {
namespace {

using namespace std::chrono_literals;
using testing::exec_ok;
using testing::open_raw;
using testing::single_value;
using testing::TestHome;

std::string pragma_of(PooledConnection& connection, const std::string& name) {
  return single_value(connection.db(), "PRAGMA " + name);
}

TEST(SubstrateTest, MissingFileIsCreatedMigratedAndOpenedInWalMode) {
  TestHome home;
  auto substrate = open_memory_substrate(home.db_path(), 0.1f, {.busy_timeout_ms = 2500});
  ASSERT_TRUE(substrate) << substrate.error().text();
  EXPECT_TRUE(std::filesystem::exists(home.db_path()));
  EXPECT_EQ(read_schema_version(home.db_path()), 24);
  EXPECT_FLOAT_EQ((*substrate)->decay_rate(), 0.1f);
  EXPECT_EQ((*substrate)->pool()->open_connections(), 16u);

  auto connection = (*substrate)->pool()->acquire();
  ASSERT_TRUE(connection);
  EXPECT_EQ(pragma_of(*connection, "journal_mode"), "wal");
  EXPECT_EQ(pragma_of(*connection, "foreign_keys"), "1");
  EXPECT_EQ(pragma_of(*connection, "busy_timeout"), "2500");
  EXPECT_EQ(probe_memory_db_now(**substrate), std::optional<bool>(true));
}

// A file an earlier build left gets the recall indexes on open, keeps its stored version, and
// recall's newest-first reading of one agent or of all walks an index instead of sorting.
TEST(SubstrateTest, OpeningAddsTheRecallIndexesWithoutChangingTheVersion) {
  TestHome home;
  {
    auto db = open_raw(home.db_path());
    ASSERT_TRUE(run_migrations(db));
  }
  ASSERT_TRUE(open_memory_pool(home.db_path(), {}));
  auto db = open_raw(home.db_path());
  EXPECT_EQ(single_value(db, "PRAGMA user_version"), "24");
  EXPECT_EQ(testing::rows_of(db,
                             "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                             "'idx_memories_%recency' ORDER BY name"),
            (std::vector<std::string>{"idx_memories_agent_recency", "idx_memories_recency"}));
  for (std::string filter :
       {" AND agent_id = 'a'", " AND content LIKE '%x%' AND agent_id = 'a'", ""}) {
    SCOPED_TRACE(filter);
    auto plan =
        testing::rows_of(db, "EXPLAIN QUERY PLAN SELECT id FROM memories WHERE deleted = 0" +
                                 filter + " ORDER BY accessed_at DESC, access_count DESC LIMIT 10");
    std::string text;
    for (const auto& row : plan) text += row + "\n";
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
    EXPECT_NE(text.find("recency"), std::string::npos) << text;
  }
}

// The indexes earlier builds made on the rows of every turn, none of them read by a statement.
constexpr std::string_view kUnreadIndexes = R"sql(
CREATE INDEX idx_memories_agent ON memories(agent_id);
CREATE INDEX idx_memories_scope ON memories(scope);
CREATE INDEX idx_audit_agent ON audit_entries(agent_id);
CREATE INDEX idx_audit_timestamp ON audit_entries(timestamp);
CREATE INDEX idx_audit_action ON audit_entries(action);
CREATE INDEX idx_eco_compression_mode_time ON eco_compression_events(mode, timestamp);
CREATE INDEX idx_usage_events_mission_time ON usage_events(mission_id, timestamp);
CREATE INDEX idx_graph_mem_acct_timestamp ON graph_memory_prompt_accounting(timestamp);
CREATE INDEX idx_graph_mem_turn_counts_agent ON graph_memory_node_turn_counts(agent_id);
CREATE INDEX idx_graph_mem_turn_counts_time ON graph_memory_node_turn_counts(last_seen);
)sql";

std::vector<std::string> index_names(base::Database& db) {
  return testing::rows_of(db,
                          "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                          "'sqlite_%' ORDER BY name");
}

// A file an earlier build left with those indexes loses them on open and keeps its rows and
// stored version; the numbered steps run again over it (as every build's open does) neither
// fail nor bring an index back.
TEST(SubstrateTest, OpeningDropsTheIndexesNoStatementReadsAndKeepsEverythingElse) {
  TestHome home;
  std::vector<std::string> fresh_indexes;
  {
    ASSERT_TRUE(open_memory_pool(home.path() / "fresh.db", {}));
    auto fresh = open_raw(home.path() / "fresh.db");
    fresh_indexes = index_names(fresh);
  }
  {
    auto db = open_raw(home.db_path());
    ASSERT_TRUE(run_migrations(db));
    exec_ok(db, std::string(kUnreadIndexes));
    exec_ok(db,
            "INSERT INTO audit_entries (seq, timestamp, agent_id, action, detail, outcome, "
            "prev_hash, hash) VALUES (1, 't', 'a', 'AgentMessage', 'd', 'ok', 'p', 'h')");
    exec_ok(db,
            "INSERT INTO graph_memory_node_turn_counts (agent_id, node_id, turn_appearances, "
            "last_seen) VALUES ('a', 'n', 3, 't')");
  }
  ASSERT_TRUE(open_memory_pool(home.db_path(), {}));
  auto db = open_raw(home.db_path());
  EXPECT_EQ(index_names(db), fresh_indexes);
  EXPECT_EQ(single_value(db, "PRAGMA user_version"), "24");
  EXPECT_EQ(single_value(db, "SELECT detail || outcome FROM audit_entries"), "dok");
  EXPECT_EQ(single_value(db, "SELECT turn_appearances FROM graph_memory_node_turn_counts"), "3");
  EXPECT_EQ(single_value(db, "PRAGMA integrity_check"), "ok");
  ASSERT_TRUE(run_migrations(db));
  EXPECT_EQ(index_names(db), fresh_indexes);
}

// Each statement reading the tables a turn writes keeps the plan it had with the dropped
// indexes present: the same index, or the same whole-table read where none ever served it.
TEST(SubstrateTest, StatementsOnTheTurnsTablesKeepTheirPlans) {
  struct Case {
    std::string sql;
    std::string plan;  // a line of the plan
  };
  const std::string recall =
      "SELECT id FROM memories WHERE deleted = 0{} ORDER BY accessed_at DESC, access_count DESC "
      "LIMIT ?";
  const auto recall_with = [&](const std::string& filter) {
    return std::string(recall).replace(recall.find("{}"), 2, filter);
  };
  const std::vector<Case> cases = {
      {recall_with(""), "SEARCH memories USING INDEX idx_memories_recency (deleted=?)"},
      {recall_with(" AND agent_id = ?"),
       "SEARCH memories USING INDEX idx_memories_agent_recency (agent_id=? AND deleted=?)"},
      {recall_with(" AND scope = ?"),
       "SEARCH memories USING INDEX idx_memories_recency (deleted=?)"},
      {recall_with(" AND content LIKE '%' || ? || '%' AND agent_id = ? AND scope = ? AND "
                   "confidence >= ? AND source = ?"),
       "SEARCH memories USING INDEX idx_memories_agent_recency (agent_id=? AND deleted=?)"},
      {"UPDATE memories SET confidence = MAX(0.1, confidence * ?1) WHERE deleted = 0 AND "
       "accessed_at < ?2 AND confidence > 0.1",
       "SEARCH memories USING INDEX idx_memories_recency (deleted=? AND accessed_at<?)"},
      {"UPDATE memories SET access_count = access_count + ?1, accessed_at = ?2 WHERE id = ?3",
       "SEARCH memories USING INDEX sqlite_autoindex_memories_1 (id=?)"},
      {"SELECT seq, timestamp, agent_id, action, detail, outcome, prev_hash, hash FROM "
       "audit_entries ORDER BY seq ASC",
       "SCAN audit_entries"},
      {"SELECT agent_id, node_id, turn_appearances FROM graph_memory_node_turn_counts",
       "SCAN graph_memory_node_turn_counts"},
      {"SELECT id FROM graph_memory_prompt_accounting WHERE agent_id = ?1 ORDER BY "
       "datetime(timestamp) DESC LIMIT ?2",
       "SEARCH graph_memory_prompt_accounting USING INDEX idx_graph_mem_acct_agent_time "
       "(agent_id=?)"},
      {"SELECT COUNT(*), COALESCE(SUM(tokens_with_o200k),0), "
       "COALESCE(SUM(tokens_without_o200k),0) FROM graph_memory_prompt_accounting WHERE "
       "julianday(timestamp) >= julianday(?1)",
       "SCAN graph_memory_prompt_accounting"},
      {"SELECT COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE timestamp > ?1",
       "SEARCH usage_events USING INDEX idx_usage_timestamp (timestamp>?)"},
      {"SELECT COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE timestamp > ?1 AND agent_id "
       "= ?2",
       "SEARCH usage_events USING INDEX idx_usage_agent_time (agent_id=? AND timestamp>?)"},
      {"SELECT MIN(timestamp) FROM usage_events",
       "SEARCH usage_events USING COVERING INDEX idx_usage_timestamp"},
      {"SELECT agent_id, COUNT(*) AS llm_calls, COALESCE(SUM(tool_calls), 0), "
       "COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE timestamp > ?1 GROUP BY agent_id "
       "ORDER BY llm_calls DESC",
       "SCAN usage_events USING INDEX idx_usage_agent_time"},
      {"SELECT semantic_preservation_score FROM eco_compression_events WHERE agent_id = ?1 AND "
       "semantic_preservation_score IS NOT NULL ORDER BY timestamp DESC LIMIT ?2",
       "SEARCH eco_compression_events USING INDEX idx_eco_compression_agent_time (agent_id=?)"},
      {"SELECT COALESCE(SUM(input_tokens_saved), 0) FROM eco_compression_events WHERE timestamp "
       "> ?1",
       "SEARCH eco_compression_events USING INDEX idx_eco_compression_timestamp (timestamp>?)"},
      {"SELECT COALESCE(provider, '') AS provider, COALESCE(model, '') AS model, COUNT(*) AS "
       "turns, COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), 0.0) AS est_saved FROM "
       "eco_compression_events WHERE julianday(timestamp) > julianday(?1) GROUP BY provider, "
       "model ORDER BY est_saved DESC, turns DESC LIMIT 5",
       "SCAN eco_compression_events USING INDEX idx_eco_compression_provider_model_time"},
  };
  const auto expect_plans = [&](base::Database& db, std::string_view schema) {
    for (const auto& c : cases) {
      std::string plan;
      for (const auto& row : testing::rows_of(db, "EXPLAIN QUERY PLAN " + c.sql)) {
        plan += row.substr(row.rfind('|') + 1) + "\n";
      }
      const bool kept = plan.find(c.plan + "\n") != std::string::npos;
      EXPECT_TRUE(kept) << schema << ": " << c.sql << "\n" << plan;
    }
  };
  TestHome home;
  {
    auto earlier = open_raw(home.path() / "earlier.db");
    ASSERT_TRUE(run_migrations(earlier));
    ASSERT_TRUE(create_query_indexes(earlier));
    exec_ok(earlier, std::string(kUnreadIndexes));
    expect_plans(earlier, "with the dropped indexes");
  }
  ASSERT_TRUE(open_memory_pool(home.db_path(), {}));
  auto db = open_raw(home.db_path());
  expect_plans(db, "as opened");
}

TEST(SubstrateTest, PoolSettingsAreClamped) {
  TestHome home;
  struct Case {
    types::MemoryConfig settings;
    std::size_t connections;
    std::string busy;
  };
  for (const auto& c : {Case{{.max_connections = 0, .busy_timeout_ms = 0}, 1, "1"},
                        Case{{.max_connections = 100000}, 512, "5000"}}) {
    auto pool = open_memory_pool(home.db_path(), c.settings);
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ((*pool)->open_connections(), c.connections);
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    EXPECT_EQ(pragma_of(*connection, "busy_timeout"), c.busy);
  }
}

TEST(SubstrateTest, ExhaustedPoolFailsAfterTheAcquireTimeout) {
  TestHome home;
  auto pool = open_memory_pool(home.db_path(), {.max_connections = 2, .acquire_timeout_ms = 0});
  ASSERT_TRUE(pool);
  auto first = checkout(**pool);
  auto second = checkout(**pool);
  ASSERT_TRUE(first && second);
  auto started = std::chrono::steady_clock::now();
  auto third = checkout(**pool);
  ASSERT_FALSE(third);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(third.error().text(), "Internal error: timed out waiting for connection");

  // A returned connection serves the next caller.
  { auto released = std::move(*first); }
  EXPECT_TRUE(checkout(**pool));
}

TEST(SubstrateTest, TheProbeThatMustNotWaitTellsABusyPoolFromAnAnswer) {
  TestHome home;
  auto substrate = open_memory_substrate(home.db_path(), 0.1f,
                                         {.max_connections = 1, .acquire_timeout_ms = 5000});
  ASSERT_TRUE(substrate) << substrate.error().text();
  EXPECT_EQ(probe_memory_db_now(**substrate), std::optional<bool>(true));
  {
    auto held = (*substrate)->pool()->acquire();
    ASSERT_TRUE(held);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_memory_db_now(**substrate), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_EQ(probe_memory_db_now(**substrate), std::optional<bool>(true));
}

TEST(SubstrateTest, WaitingCallerGetsTheConnectionAnotherReturns) {
  TestHome home;
  auto pool = open_memory_pool(home.db_path(), {.max_connections = 1, .acquire_timeout_ms = 5000});
  ASSERT_TRUE(pool);
  auto held = checkout(**pool);
  ASSERT_TRUE(held);
  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    auto released = std::move(*held);
  });
  auto waited = checkout(**pool);
  EXPECT_TRUE(waited) << waited.error().text();
}

TEST(SubstrateTest, WriterWaitsForTheWriteLockUpToTheBusyTimeout) {
  TestHome home;
  auto pool = open_memory_pool(home.db_path(), {.busy_timeout_ms = 5000});
  ASSERT_TRUE(pool);
  auto outside = open_raw(home.db_path());
  exec_ok(outside, "BEGIN IMMEDIATE");
  exec_ok(outside, "INSERT INTO paired_devices VALUES ('d', 'n', 'p', 't', 't', NULL)");
  std::jthread committer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(outside.exec("COMMIT"));
  });
  auto connection = checkout(**pool);
  ASSERT_TRUE(connection);
  auto started = std::chrono::steady_clock::now();
  auto done = connection->db().exec("DELETE FROM paired_devices");
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(SubstrateTest, OpenFailuresAreMemoryErrors) {
  TestHome home;
  auto unreachable = open_memory_substrate(home.path() / "missing-dir" / "x.db", 0.1f, {});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), "Memory error: unable to open database file");

  {
    auto db = open_raw(home.db_path());
    exec_ok(db, "PRAGMA user_version = 25");
  }
  auto newer = open_memory_substrate(home.db_path(), 0.1f, {});
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().text(),
            "Memory error: Database schema version 25 is newer than this build supports (24); "
            "refusing to open it");
  EXPECT_EQ(read_schema_version(home.db_path()), 25);
}

TEST(ConnectionPoolTest, ConnectionsPastTheirLifetimeAreReplaced) {
  TestHome home;
  auto pool = ConnectionPool::build(
      {.path = home.db_path(), .max_size = 1, .max_lifetime = 150ms, .maintenance_interval = 50ms});
  ASSERT_TRUE(pool);
  {
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    exec_ok(connection->db(), "CREATE TEMP TABLE marker (x)");
  }
  {
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    EXPECT_EQ(single_value(connection->db(), "SELECT COUNT(*) FROM temp.sqlite_master"), "1");
  }
  std::this_thread::sleep_for(300ms);
  auto connection = (*pool)->acquire();
  ASSERT_TRUE(connection);
  EXPECT_EQ(single_value(connection->db(), "SELECT COUNT(*) FROM temp.sqlite_master"), "0");
  EXPECT_EQ((*pool)->open_connections(), 1u);
}

// Only the first connection is opened before build returns; every place counts as open at once
// and a caller that finds none idle yet opens one itself, without waiting.
TEST(ConnectionPoolTest, EveryPlaceIsHandedOutAtOnceWhileTheOthersAreStillOpening) {
  TestHome home;
  auto pool = ConnectionPool::build({.path = home.db_path(), .max_size = 4});
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->open_connections(), 4u);
  std::vector<PooledConnection> taken;
  for (int i = 0; i < 4; ++i) {
    auto connection = (*pool)->acquire(0ms);
    ASSERT_TRUE(connection) << i << ": " << connection.error().message;
    EXPECT_EQ(single_value(connection->db(), "SELECT 1"), "1");
    taken.push_back(std::move(*connection));
  }
  EXPECT_FALSE((*pool)->acquire(0ms));
  EXPECT_EQ((*pool)->open_connections(), 4u);
  taken.clear();
  EXPECT_EQ((*pool)->idle_connections(), 4u);
}

// Places nobody asked for are not opened, neither at the start nor by the maintenance pass
// after it closed an idle connection: an idle pool holds only the connections it used.
TEST(ConnectionPoolTest, OnlyTheConnectionsCallersNeededAreOpen) {
  TestHome home;
  auto pool = ConnectionPool::build({.path = home.db_path(),
                                     .max_size = 4,
                                     .idle_timeout = 100ms,
                                     .maintenance_interval = 10min});
  ASSERT_TRUE(pool);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*pool)->idle_connections(), 1u);
  {
    auto first = (*pool)->acquire(0ms);
    auto second = (*pool)->acquire(0ms);
    ASSERT_TRUE(first && second);
  }
  EXPECT_EQ((*pool)->idle_connections(), 2u);
  std::this_thread::sleep_for(150ms);
  (*pool)->maintain();
  EXPECT_EQ((*pool)->idle_connections(), 0u);
  EXPECT_EQ((*pool)->open_connections(), 4u);
  auto again = (*pool)->acquire(0ms);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(single_value(again->db(), "SELECT 1"), "1");
}

// A daemon whose home was removed while it sat idle (its connections closed) answers each
// check-out at once instead of after the whole wait: its stop makes several in a row. Once the
// folder is back, the pool opens connections again.
TEST(ConnectionPoolTest, ACheckOutForADatabaseWhoseFolderIsGoneFailsWithoutWaiting) {
  TestHome home;
  auto pool = ConnectionPool::build({.path = home.db_path(),
                                     .max_size = 2,
                                     .acquire_timeout = 20s,
                                     .idle_timeout = 50ms,
                                     .maintenance_interval = 10min});
  ASSERT_TRUE(pool);
  {
    auto used = (*pool)->acquire();
    ASSERT_TRUE(used) << used.error().message;
    exec_ok(used->db(), "CREATE TABLE t (x)");
  }
  std::this_thread::sleep_for(100ms);
  (*pool)->maintain();
  ASSERT_EQ((*pool)->idle_connections(), 0u);
  std::filesystem::remove_all(home.db_path().parent_path());

  const auto asked = std::chrono::steady_clock::now();
  auto refused = (*pool)->acquire();
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PoolError::open_failed("unable to open database file"));
  EXPECT_LT(waited, 5s);

  std::filesystem::create_directories(home.db_path().parent_path());
  auto again = (*pool)->acquire();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(single_value(again->db(), "SELECT 1"), "1");

  // The old failure is over: a pool whose places are all taken is busy, not failing.
  auto second = (*pool)->acquire();
  ASSERT_TRUE(second) << second.error().message;
  auto busy = (*pool)->acquire(0ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), PoolError::busy());
}

TEST(ConnectionPoolTest, ConnectionLeftInATransactionIsRolledBackBeforeReuse) {
  TestHome home;
  auto pool = ConnectionPool::build({.path = home.db_path(), .max_size = 1});
  ASSERT_TRUE(pool);
  {
    auto connection = (*pool)->acquire();
    exec_ok(connection->db(), "CREATE TABLE t (x)");
    exec_ok(connection->db(), "BEGIN");
    exec_ok(connection->db(), "INSERT INTO t VALUES (1)");
  }
  auto connection = (*pool)->acquire();
  ASSERT_TRUE(connection);
  EXPECT_EQ(single_value(connection->db(), "SELECT COUNT(*) FROM t"), "0");
}

TEST(ConnectionPoolTest, AConnectionGivenBackInsideItsWriteTransactionKeepsNoWriterOut) {
  TestHome home;
  auto pool =
      ConnectionPool::build({.path = home.db_path(),
                             .max_size = 2,
                             .initialiser = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=300;",
                             .writer_wait = 300ms});
  ASSERT_TRUE(pool);
  auto other = (*pool)->acquire();
  ASSERT_TRUE(other);
  exec_ok(other->db(), "CREATE TABLE t (x)");
  {
    auto left = (*pool)->acquire();
    ASSERT_TRUE(left);
    ASSERT_TRUE(left->db().begin_immediate());
    exec_ok(left->db(), "INSERT INTO t VALUES (1)");
  }
  // Nobody checks the idle one out again; the writer on the other connection gets the lock.
  auto begun = base::Transaction::begin(other->db());
  ASSERT_TRUE(begun) << begun.error().message;
  exec_ok(other->db(), "INSERT INTO t VALUES (2)");
  ASSERT_TRUE(begun->commit());
  EXPECT_EQ(single_value(other->db(), "SELECT group_concat(x) FROM t"), "2");
}

// The writers' connection has its own page cache size; lent to another caller it has the
// pool's again, and the next writers' connection takes the writers' size.
TEST(ConnectionPoolTest, TheWritersConnectionAloneHasTheWritersCacheSize) {
  TestHome home;
  auto pool = ConnectionPool::build(
      {.path = home.db_path(),
       .max_size = 2,
       .initialiser = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=300; PRAGMA cache_size=-2000;",
       .writer_wait = 300ms,
       .writer_cache_kib = 8192});
  ASSERT_TRUE(pool);
  auto cache_size = [](PooledConnection& connection) {
    return single_value(connection.db(), "PRAGMA cache_size");
  };
  {
    auto writer = (*pool)->acquire_writer();
    ASSERT_TRUE(writer);
    EXPECT_EQ(cache_size(*writer), "-8192");
  }
  {
    auto other = (*pool)->acquire();
    ASSERT_TRUE(other);
    EXPECT_EQ(cache_size(*other), "-2000");
    // Every other place is taken: the writers' connection is lent.
    auto lent = (*pool)->acquire(50ms);
    ASSERT_TRUE(lent);
    EXPECT_EQ(cache_size(*lent), "-2000");
  }
  auto writer = (*pool)->acquire_writer();
  ASSERT_TRUE(writer);
  EXPECT_EQ(cache_size(*writer), "-8192");
}

// The writers' cache begins at its first size and doubles, up to the most it may have, only
// while it is full and writes keep reading their pages in from the file: appends find what they
// touch in the cache, and a read-only scan of old rows reads them in at any size. A grown size
// stays with the writers when their connection is lent and taken back.
TEST(ConnectionPoolTest, TheWritersCacheGrowsOnlyWhileFullWritesReadTheirPagesAgain) {
  enum class Work { Appends, UpdatesOfAnyRow, ScansOfEveryRow };
  struct Case {
    const char* name;
    Work work;
    const char* size_after;
  };
  const Case cases[] = {
      {"appends", Work::Appends, "-64"},
      {"updates of any row", Work::UpdatesOfAnyRow, "-256"},
      {"scans of every row", Work::ScansOfEveryRow, "-64"},
  };
  constexpr int kRows = 2000;  // about 1.2 MiB: far past the largest cache
  for (const auto& c : cases) {
    TestHome home;
    {
      auto db = open_raw(home.db_path());
      exec_ok(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);");
      exec_ok(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kRows) + ") INSERT INTO t SELECT i, randomblob(500) FROM n");
    }
    auto pool = ConnectionPool::build(
        {.path = home.db_path(),
         .max_size = 2,
         .initialiser = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=300; PRAGMA cache_size=-64;",
         .writer_wait = 300ms,
         .writer_cache_kib = 64,
         .writer_cache_max_kib = 256});
    ASSERT_TRUE(pool) << c.name;
    {
      // A read fills the cache; it counts for nothing.
      auto writer = (*pool)->acquire_writer();
      ASSERT_TRUE(writer) << c.name;
      // Read only to fill the cache.
      (void)single_value(writer->db(), "SELECT sum(length(v)) FROM t");
    }
    for (int round = 0; round < 300; ++round) {
      auto writer = (*pool)->acquire_writer();
      ASSERT_TRUE(writer) << c.name;
      switch (c.work) {
        case Work::Appends:
          exec_ok(writer->db(),
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                  "INSERT INTO t (v) SELECT randomblob(100) FROM n");
          break;
        case Work::UpdatesOfAnyRow:
          exec_ok(writer->db(),
                  "UPDATE t SET v = randomblob(500) WHERE id IN (SELECT 1 + abs(random()) % " +
                      std::to_string(kRows) + " FROM t LIMIT 64)");
          break;
        case Work::ScansOfEveryRow:
          // Read only to fill the cache.
          (void)single_value(writer->db(), "SELECT sum(length(v)) FROM t");
          break;
      }
    }
    {
      auto writer = (*pool)->acquire_writer();
      ASSERT_TRUE(writer) << c.name;
      EXPECT_EQ(single_value(writer->db(), "PRAGMA cache_size"), c.size_after) << c.name;
    }
    // Lent to a caller that finds every other place taken, then the writers' again.
    {
      auto other = (*pool)->acquire();
      auto lent = (*pool)->acquire(50ms);
      ASSERT_TRUE(other && lent) << c.name;
      EXPECT_EQ(single_value(lent->db(), "PRAGMA cache_size"), "-64") << c.name;
    }
    auto writer = (*pool)->acquire_writer();
    ASSERT_TRUE(writer) << c.name;
    EXPECT_EQ(single_value(writer->db(), "PRAGMA cache_size"), c.size_after) << c.name;
  }
}

// A maintenance pass empties the writers' page cache only once their connection has been idle for
// the set time, and never while a writer holds it. The connection stays the writers' (its
// temporary table, its cache size) and reads every row back from the file afterwards.
TEST(ConnectionPoolTest, TheIdleWritersConnectionLetsGoOfItsPagesAndKeepsWorking) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> idle;
    bool held_during_pass;
    bool let_go;
  };
  const Case cases[] = {
      {"idle past its time", 50ms, false, true},
      {"idle for less than its time", 10min, false, false},
      {"held by a writer at the pass", 50ms, true, false},
      {"without an idle time", std::nullopt, false, false},
  };
  constexpr int kRows = 1000;  // about 600 KiB: well inside the writers' cache
  auto cached_kib = [](PooledConnection& connection) {
    int used = 0, highest = 0;
    EXPECT_EQ(
        sqlite3_db_status(connection.db().handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0),
        SQLITE_OK);
    return used / 1024;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    auto pool = ConnectionPool::build(
        {.path = home.db_path(),
         .max_size = 2,
         .initialiser = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=300; PRAGMA cache_size=-64;",
         .maintenance_interval = 10min,
         .writer_wait = 300ms,
         .writer_cache_kib = 2048,
         .writer_cache_idle = c.idle});
    ASSERT_TRUE(pool);
    std::string total;
    {
      auto writer = (*pool)->acquire_writer();
      ASSERT_TRUE(writer);
      exec_ok(writer->db(), "CREATE TEMP TABLE marker (x)");
      exec_ok(writer->db(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)");
      exec_ok(writer->db(),
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kRows) + ") INSERT INTO t SELECT i, randomblob(500) FROM n");
      total = single_value(writer->db(), "SELECT sum(length(v)) || ' ' || sum(id) FROM t");
      EXPECT_GT(cached_kib(*writer), 500);
    }
    std::this_thread::sleep_for(120ms);
    std::optional<PooledConnection> held;
    if (c.held_during_pass) {
      auto writer = (*pool)->acquire_writer();
      ASSERT_TRUE(writer);
      held.emplace(std::move(*writer));
    }
    (*pool)->maintain();
    if (held) {
      EXPECT_GT(cached_kib(*held), 500);
    }
    held.reset();
    auto writer = (*pool)->acquire_writer();
    ASSERT_TRUE(writer);
    if (c.let_go) {
      EXPECT_LT(cached_kib(*writer), 64);
    } else {
      EXPECT_GT(cached_kib(*writer), 500);
    }
    EXPECT_EQ(single_value(writer->db(), "SELECT COUNT(*) FROM temp.marker"), "0");
    EXPECT_EQ(single_value(writer->db(), "PRAGMA cache_size"), "-2048");
    EXPECT_EQ(single_value(writer->db(), "SELECT sum(length(v)) || ' ' || sum(id) FROM t"), total);
    exec_ok(writer->db(), "INSERT INTO t (v) VALUES (randomblob(500))");
    EXPECT_EQ(single_value(writer->db(), "SELECT COUNT(*) FROM t"), std::to_string(kRows + 1));
  }
}

// A short read takes the writers' connection only while no writer has it, and a writer that
// asks meanwhile waits for the read. Whatever connection it reads on, it reads what a fresh
// connection reads: the writers' connection keeps its pages across its own commits, and must
// still drop them when another connection of the pool or another process commits.
TEST(ConnectionPoolTest, AReadTakesTheIdleWritersConnectionAndSeesEveryCommit) {
  TestHome home;
  auto built =
      ConnectionPool::build({.path = home.db_path(),
                             .max_size = 3,
                             .initialiser = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=300;",
                             .writer_wait = 300ms});
  ASSERT_TRUE(built);
  auto& pool = **built;
  {
    // No writers' connection yet: an ordinary one, which does not become it.
    auto read = pool.acquire_reader(0ms);
    ASSERT_TRUE(read);
    exec_ok(read->db(), "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)");
  }
  sqlite3* writers = nullptr;
  {
    auto writer = pool.acquire_writer();
    ASSERT_TRUE(writer);
    writers = writer->db().handle();
    exec_ok(writer->db(), "INSERT INTO t VALUES (1, 'a')");
  }
  {
    // Held by a writer: another connection at once, with the writer's commit in it.
    auto writer = pool.acquire_writer();
    ASSERT_TRUE(writer);
    auto started = std::chrono::steady_clock::now();
    auto read = pool.acquire_reader(0ms);
    ASSERT_TRUE(read);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_NE(read->db().handle(), writers);
    EXPECT_EQ(single_value(read->db(), "SELECT x FROM t"), "a");
  }
  {
    std::optional<PooledConnection> read;
    auto taken = pool.acquire_reader(0ms);
    ASSERT_TRUE(taken);
    read.emplace(std::move(*taken));
    EXPECT_EQ((*read)->handle(), writers);
    auto writer = std::async(std::launch::async, [&] {
      auto next = pool.acquire_writer();
      return next ? next->db().handle() : nullptr;
    });
    EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
    read.reset();
    EXPECT_EQ(writer.get(), writers);
  }
  auto other_process = open_raw(home.db_path());
  exec_ok(other_process, "PRAGMA busy_timeout=300");
  auto pooled_other = pool.acquire();
  ASSERT_TRUE(pooled_other);
  ASSERT_NE(pooled_other->db().handle(), writers);
  const std::pair<const char*, std::function<void(const std::string&)>> committers[] = {
      {"the writers' connection",
       [&](const std::string& sql) {
         auto writer = pool.acquire_writer();
         ASSERT_TRUE(writer);
         ASSERT_EQ(writer->db().handle(), writers);
         exec_ok(writer->db(), sql);
       }},
      {"another connection of the pool",
       [&](const std::string& sql) { exec_ok(pooled_other->db(), sql); }},
      {"another process", [&](const std::string& sql) { exec_ok(other_process, sql); }},
  };
  int added = 0;
  for (const auto& [who, commit] : committers) {
    SCOPED_TRACE(who);
    const auto read = [&] {
      auto on = pool.acquire_reader(0ms);
      EXPECT_TRUE(on && on->db().handle() == writers);
      return on ? single_value(on->db(), "SELECT group_concat(x, ',') FROM t") : "";
    };
    const std::string before = read();  // the row's pages now in the writers' cache
    commit("UPDATE t SET x = x || '+'");
    commit("INSERT INTO t (x) VALUES ('added " + std::to_string(++added) + "')");
    auto fresh = open_raw(home.db_path());
    const std::string after = single_value(fresh, "SELECT group_concat(x, ',') FROM t");
    EXPECT_NE(after, before);
    EXPECT_EQ(read(), after);
  }
}

// Commits past the log's size leave the checkpoint to the pool's own thread; the log is still
// copied into the database file.
TEST(ConnectionPoolTest, ALongLogIsCheckpointedForTheWriters) {
  TestHome home;
  auto pool =
      ConnectionPool::build({.path = home.db_path(),
                             .max_size = 2,
                             .initialiser = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;",
                             .writer_wait = 5000ms});
  ASSERT_TRUE(pool);
  {
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    exec_ok(connection->db(), "CREATE TABLE t (x BLOB)");
    // About 6,000 pages of 4 KiB, one commit each few.
    for (int i = 0; i < 1200; ++i) {
      auto tx = base::Transaction::begin(connection->db());
      ASSERT_TRUE(tx);
      exec_ok(connection->db(), "INSERT INTO t VALUES (zeroblob(20000))");
      ASSERT_TRUE(tx->commit());
    }
  }
  // A commit asks once the log holds 4,000 frames (about 570 of these commits, some 16 MB of
  // distinct pages). How much more is copied depends on when the log restarts after a complete
  // checkpoint: commits after a restart stay in the log until it is long again.
  constexpr std::uintmax_t kFirstCheckpoint = 10'000'000;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(home.db_path()) < kFirstCheckpoint &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(std::filesystem::file_size(home.db_path()), kFirstCheckpoint);
}

// Writers one after the other, without a pause for the checkpoints to catch up: the log still
// begins again from its start after a checkpoint instead of growing with every commit.
TEST(ConnectionPoolTest, WritersOneAfterAnotherKeepTheLogShort) {
  TestHome home;
  auto pool =
      ConnectionPool::build({.path = home.db_path(),
                             .max_size = 2,
                             .initialiser = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;",
                             .writer_wait = 5000ms,
                             .restart_log_frames = 3000});
  ASSERT_TRUE(pool);
  auto connection = (*pool)->acquire_writer();
  ASSERT_TRUE(connection);
  exec_ok(connection->db(), "CREATE TABLE t (x BLOB)");
  // Some 20,000 frames of 4 KiB, ten a commit.
  constexpr int kCommits = 2000;
  constexpr std::uintmax_t kFrameBytes = 4096 + 24;
  std::uintmax_t longest = 0;
  const auto log = std::filesystem::path(home.db_path().string() + "-wal");
  for (int i = 0; i < kCommits; ++i) {
    auto tx = base::Transaction::begin(connection->db());
    ASSERT_TRUE(tx);
    exec_ok(connection->db(), "INSERT INTO t VALUES (zeroblob(40000))");
    ASSERT_TRUE(tx->commit());
    std::error_code error;
    longest = std::max(longest, std::filesystem::file_size(log, error));
  }
  // A checkpoint is asked for at 4,000 frames and again each 4,000 more, and the log is made
  // 8,000 frames longer ahead of the commits; one begun again once it holds 3,000 stays within
  // some 12,000 frames, where the commits alone would make 20,000 (and the room 28,000).
  EXPECT_LT(longest, 17000 * kFrameBytes) << longest / kFrameBytes << " frames";
}

// Watches one connection's statements and its closing, and at each asks from another thread
// whether the pool's lock can be taken meanwhile.
struct LockProbe {
  ConnectionPool* pool = nullptr;
  std::vector<std::string> events;
  std::vector<bool> lock_free;
  std::vector<std::future<std::size_t>> pending;  // kept: a blocked probe must not be waited on

  static int on_trace(unsigned type, void* context, void* p, void* x) {
    auto& probe = *static_cast<LockProbe*>(context);
    std::string event =
        type == SQLITE_TRACE_CLOSE ? "close" : std::string(static_cast<const char*>(x));
    if (type == SQLITE_TRACE_STMT && event != "ROLLBACK") return 0;
    (void)p;  // the trace's statement is not wanted
    auto asked =
        std::async(std::launch::async, [pool = probe.pool] { return pool->open_connections(); });
    probe.lock_free.push_back(asked.wait_for(2s) == std::future_status::ready);
    probe.events.push_back(std::move(event));
    probe.pending.push_back(std::move(asked));
    return 0;
  }
};

TEST(ConnectionPoolTest, CheckoutRollsBackAndClosesOutsideThePoolLock) {
  struct Case {
    std::string name;
    std::string left_open;  // SQL run before the connection goes back
    std::chrono::milliseconds idle_timeout;
    std::string event;
  };
  const Case cases[] = {
      {"a transaction left open is rolled back", "BEGIN; INSERT INTO t VALUES (1)", 10min,
       "ROLLBACK"},
      {"a connection idle too long is closed", "", 100ms, "close"},
  };
  for (const auto& c : cases) {
    TestHome home;
    auto pool = ConnectionPool::build({.path = home.db_path(),
                                       .max_size = 1,
                                       .idle_timeout = c.idle_timeout,
                                       .maintenance_interval = 10min});
    ASSERT_TRUE(pool) << c.name;
    LockProbe probe{pool->get()};
    {
      auto connection = (*pool)->acquire();
      ASSERT_TRUE(connection) << c.name;
      exec_ok(connection->db(), "CREATE TABLE t (x)");
      if (!c.left_open.empty()) exec_ok(connection->db(), c.left_open);
      sqlite3_trace_v2(connection->db().handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_CLOSE,
                       &LockProbe::on_trace, &probe);
    }
    std::this_thread::sleep_for(2 * std::min(c.idle_timeout, std::chrono::milliseconds(100)));
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection) << c.name;
    ASSERT_FALSE(probe.events.empty()) << c.name;
    EXPECT_EQ(probe.events.front(), c.event) << c.name;
    EXPECT_TRUE(probe.lock_free.front()) << c.name;
    sqlite3_trace_v2(connection->db().handle(), 0, nullptr, nullptr);
    for (auto& asked : probe.pending) asked.wait();
  }
}

}  // namespace
}  // namespace velmiros::memory

namespace velmiros::memory {
namespace {

std::vector<base::LogRecord> substrate_logs(const base::LogCapture& capture) {
  std::vector<base::LogRecord> out;
  for (auto& record : capture.records()) {
    if (record.target == "velmiros_memory::substrate") out.push_back(record);
  }
  return out;
}

TEST(BackendSelectionTest, OnlyTheExactWordHttpAsksForTheRemoteService) {
  testing::TestHome home;
  auto pool = open_memory_pool(home.db_path(), {});
  ASSERT_TRUE(pool);
  base::LogCapture capture;
  auto upper = select_memory_backend(
      *pool, {.backend = "HTTP", .http_url = "http://127.0.0.1:1", .http_token_env = ""});
  EXPECT_EQ(upper.remote(), nullptr);
  EXPECT_TRUE(substrate_logs(capture).empty());

  auto half = select_memory_backend(*pool, {.backend = "http", .http_url = "http://127.0.0.1:1"});
  EXPECT_EQ(half.remote(), nullptr);
  auto logs = substrate_logs(capture);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, base::LogLevel::warn);
  EXPECT_EQ(logs[0].message,
            "backend=http but http_url/http_token_env not set, falling back to SQLite");
}

TEST(BackendSelectionTest, UnreachableServiceIsKeptForLaterAttempts) {
  testing::TestHome home;
  int port;
  {
    test_support::FakeHttpServer closed([](auto&, auto&) {});
    port = closed.port();
  }
  base::LogCapture capture;
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto substrate = open_memory_substrate(
      home.db_path(), 0.1f, {.backend = "http", .http_url = url, .http_token_env = ""});
  ASSERT_TRUE(substrate) << substrate.error().text();
  EXPECT_NE((*substrate)->semantic().remote(), nullptr);
  auto logs = substrate_logs(capture);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "HTTP memory backend health check failed, will retry on use");
  EXPECT_EQ(logs[0].fields[0].key, "url");
  EXPECT_EQ(std::get<std::string>(logs[0].fields[0].value), url);
  EXPECT_EQ(logs[0].fields[1].key, "error");
}

TEST(BackendSelectionTest, HealthyServiceIsAnnounced) {
  testing::TestHome home;
  test_support::FakeHttpServer service([](auto&, test_support::FakeHttpServer::Connection& c) {
    c.respond(200, "", R"({"status":"ok"})");
  });
  base::LogCapture capture;
  auto substrate = open_memory_substrate(
      home.db_path(), 0.1f, {.backend = "http", .http_url = service.url(""), .http_token_env = ""});
  ASSERT_TRUE(substrate);
  auto logs = substrate_logs(capture);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, base::LogLevel::info);
  EXPECT_EQ(logs[0].message, "HTTP memory backend connected");
}

}  // namespace
}  // namespace velmiros::memory
