// Schema migrations: an empty file, every earlier version, the current and a newer version, added
// columns, a failed step that the next run completes, and version reads that create no file.
#include "velmiros/memory/db/migration.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "memory_test_support.hpp"

namespace velmiros::memory {
namespace {

using testing::exec_ok;
using testing::open_raw;
using testing::rows_of;
using testing::single_value;
using testing::TestHome;

// Kept in byte order, because the query that reads the names sorts them and the whole vector is
// compared at once. A new table has to go in at its sorted place, not at the end.
const std::vector<std::string> kTables = {"adaptive_eco_events",
                                          "agents",
                                          "audit_entries",
                                          "canonical_sessions",
                                          "eco_compression_events",
                                          "entities",
                                          "events",
                                          "graph_memory_node_turn_counts",
                                          "graph_memory_prompt_accounting",
                                          "kv_store",
                                          "memories",
                                          "migrations",
                                          "mission_events",
                                          "mission_stats",
                                          "paired_devices",
                                          "quota_block_events",
                                          "relations",
                                          "session_tail",
                                          "sessions",
                                          "task_queue",
                                          "usage_events"};

// Compares files by the stored CREATE text as well as by type and name, so a column in another
// position or with another default counts as a difference. Sorting makes the result independent of
// the order in which steps created the objects. Names starting with sqlite_ belong to SQLite
// itself, such as the automatic indexes behind primary keys, and are left out.
std::vector<std::string> schema_of(base::Database& db) {
  return rows_of(db,
                 "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                 "ORDER BY type, name");
}

TEST(MigrationTest, EmptyFileReachesTheCurrentSchema) {
  TestHome home;
  auto db = open_raw(home.db_path());
  ASSERT_TRUE(run_migrations(db));

  EXPECT_EQ(rows_of(db,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                    "'sqlite_%' ORDER BY name"),
            kTables);
  EXPECT_EQ(rows_of(db,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                    "'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{
                "idx_adaptive_eco_agent_time", "idx_adaptive_eco_timestamp",
                "idx_eco_compression_agent_time", "idx_eco_compression_provider_model_time",
                "idx_eco_compression_timestamp", "idx_events_source", "idx_events_timestamp",
                "idx_graph_mem_acct_agent_time", "idx_mission_events_agent_time",
                "idx_mission_events_mission", "idx_mission_stats_agent",
                "idx_quota_block_agent_time", "idx_quota_block_timestamp", "idx_relations_source",
                "idx_relations_target", "idx_relations_type", "idx_task_status_priority",
                "idx_usage_agent_time", "idx_usage_timestamp"}));
  EXPECT_EQ(single_value(db, "PRAGMA user_version"), "24");
  // The columns of one row come back joined by '|', so this reads as 24 recorded steps, the lowest
  // 1 and the highest 24.
  EXPECT_EQ(single_value(db, "SELECT COUNT(*), MIN(version), MAX(version) FROM migrations"),
            "24|1|24");
  EXPECT_EQ(single_value(db, "SELECT description FROM migrations WHERE version = 23"),
            "sessions.last_tool_activity_unix_ms for post-tool capability cooldown");
  EXPECT_EQ(single_value(db, "SELECT description FROM migrations WHERE version = 24"),
            "session_tail for messages appended after a session's row");
  // Rows arrive in column order, so this fixes the position of each column too. ALTER TABLE can
  // only append, so a later step that adds a column extends the end of this list.
  EXPECT_EQ(
      rows_of(db, "SELECT name FROM pragma_table_info('sessions')"),
      (std::vector<std::string>{"id", "agent_id", "messages", "context_window_tokens", "created_at",
                                "updated_at", "label", "infer_control_plane_json",
                                "sticky_workflow_json", "last_tool_activity_unix_ms"}));
  // The agent store adds its two columns itself, on the first save.
  EXPECT_FALSE(column_exists(db, "agents", "session_id"));
  EXPECT_FALSE(column_exists(db, "agents", "identity"));
  // With no foreign key, a session row can name an agent_id that has no row in agents, as the
  // insert in the negative version test below does.
  EXPECT_EQ(single_value(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('sessions')"), "0");
}

// A file left by an older build at every earlier version ends with exactly the schema of a new
// file, keeps its rows, and runs only the steps above its version.
TEST(MigrationTest, EveryEarlierVersionMigratesToTheSameSchema) {
  TestHome home;
  // The reference schema comes from a complete run over an empty file in the same home, under a
  // name that none of the v1.db to v23.db files uses.
  auto fresh = open_raw(home.path() / "fresh.db");
  ASSERT_TRUE(run_migrations(fresh));
  const auto expected_schema = schema_of(fresh);

  // Stops one short of SCHEMA_VERSION, because a file already at the current version has no step
  // left to run; the next test covers that case.
  for (std::uint32_t version = 1; version < SCHEMA_VERSION; ++version) {
    SCOPED_TRACE(version);
    auto path = home.path() / ("v" + std::to_string(version) + ".db");
    auto db = open_raw(path);
    ASSERT_TRUE(run_migrations_to(db, version));
    EXPECT_EQ(single_value(db, "PRAGMA user_version"), std::to_string(version));
    // This runs from version 1 on, so step 1 must already create kv_store with these four columns.
    // The row then has to survive every later step.
    exec_ok(db,
            "INSERT INTO kv_store (agent_id, key, value, updated_at) "
            "VALUES ('a', 'k', x'7472756500', 't')");
    // Rows of the steps already applied are removed: if a step at or below the stored version
    // ran again, its row would come back.
    exec_ok(db, "DELETE FROM migrations");

    ASSERT_TRUE(run_migrations(db));
    EXPECT_EQ(schema_of(db), expected_schema);
    // Starting from version 11, for example, 24 - 11 leaves 13 rows and the lowest is 12, giving
    // "13|12". From version 23 it is "1|24".
    EXPECT_EQ(single_value(db, "SELECT COUNT(*), MIN(version) FROM migrations"),
              std::to_string(SCHEMA_VERSION - version) + "|" + std::to_string(version + 1));
    EXPECT_EQ(single_value(db, "SELECT key FROM kv_store"), "k");
    EXPECT_EQ(single_value(db, "PRAGMA user_version"), "24");
  }
}

TEST(MigrationTest, CurrentVersionRunsNoStepAndKeepsItsRows) {
  TestHome home;
  auto db = open_raw(home.db_path());
  ASSERT_TRUE(run_migrations(db));
  // Marks every row, so a step that ran again and wrote its row anew would show up as a different
  // applied_at.
  exec_ok(db, "UPDATE migrations SET applied_at = 'first run'");
  // Makes a gap in the record while user_version stays at 24. The gap must remain after the run,
  // which shows that user_version decides what runs, not the rows of this table.
  exec_ok(db, "DELETE FROM migrations WHERE version = 7");
  ASSERT_TRUE(run_migrations(db));
  // 24 marked rows less the deleted one.
  EXPECT_EQ(single_value(db, "SELECT COUNT(*) FROM migrations WHERE applied_at = 'first run'"),
            "23");
  EXPECT_EQ(single_value(db, "SELECT COUNT(*) FROM migrations WHERE version = 7"), "0");
  EXPECT_EQ(single_value(db, "PRAGMA user_version"), "24");
}

// SQLite keeps user_version as a signed number, so a file can hold one below zero. Such a file
// counts as older than step 1, and every step then meets tables and columns that already exist and
// has to leave their contents alone.
TEST(MigrationTest, NegativeVersionRunsEveryStepOverExistingTables) {
  TestHome home;
  auto db = open_raw(home.db_path());
  ASSERT_TRUE(run_migrations(db));
  exec_ok(db,
          "INSERT INTO sessions (id, agent_id, messages, created_at, updated_at, label) "
          "VALUES ('s', 'a', x'90', 't', 't', 'kept')");
  // Without this the count of 24 below would hold even if no step ran, since the first run already
  // wrote those rows.
  exec_ok(db, "DELETE FROM migrations");
  exec_ok(db, "PRAGMA user_version = -4");
  ASSERT_TRUE(run_migrations(db));
  EXPECT_EQ(single_value(db, "SELECT COUNT(*) FROM migrations"), "24");
  // The label lives in a column that was there before the second run, so it would be lost if a
  // step dropped or rebuilt the table.
  EXPECT_EQ(single_value(db, "SELECT label FROM sessions"), "kept");
  EXPECT_EQ(single_value(db, "PRAGMA user_version"), "24");
}

TEST(MigrationTest, ColumnAlreadyPresentIsNotAddedAgain) {
  TestHome home;
  auto db = open_raw(home.db_path());
  ASSERT_TRUE(run_migrations_to(db, 1));
  // The differing default is the marker: if the column were replaced by the migration's own, 'old'
  // would be gone.
  exec_ok(db, "ALTER TABLE task_queue ADD COLUMN title TEXT DEFAULT 'old'");
  ASSERT_TRUE(run_migrations(db));
  // cid counts from zero, so the columns 0 to 8 are the nine that task_queue has at version 1. The
  // hand-added title takes 9 and the four added by the run follow it. dflt_value is the default as
  // SQL text, which is why the quotes are part of the expected strings.
  EXPECT_EQ(rows_of(db,
                    "SELECT name, dflt_value FROM pragma_table_info('task_queue') WHERE cid "
                    ">= 9"),
            (std::vector<std::string>{"title|'old'", "description|''", "assigned_to|''",
                                      "created_by|''", "result|''"}));
}

// A newer build's file is left exactly as it is: marking it back would let this build rewrite
// rows in a shape the newer one no longer reads.
TEST(MigrationTest, NewerVersionIsRefusedUntouched) {
  TestHome home;
  auto db = open_raw(home.db_path());
  // The file has a version but no tables, so the later count of zero in sqlite_master also proves
  // that the refusal comes before anything is created, the migrations table included.
  exec_ok(db, "PRAGMA user_version = 30");
  auto done = run_migrations(db);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "Memory error: Database schema version 30 is newer than this build supports (24); "
            "refusing to "
            "open it");
  EXPECT_EQ(single_value(db, "PRAGMA user_version"), "30");
  EXPECT_EQ(single_value(db, "SELECT COUNT(*) FROM sqlite_master"), "0");
}

TEST(MigrationTest, FailedStepKeepsTheVersionAndTheNextRunCompletes) {
  TestHome home;
  auto db = open_raw(home.db_path());
  ASSERT_TRUE(run_migrations_to(db, 11));
  // A view in place of the table makes step 12's ALTER TABLE fail.
  exec_ok(db, "DROP TABLE adaptive_eco_events");
  exec_ok(db, "CREATE VIEW adaptive_eco_events AS SELECT 1 AS id");
  auto done = run_migrations(db);
  ASSERT_FALSE(done);
  // Only a fragment is checked, because the rest of the message is SQLite's own wording.
  EXPECT_NE(done.error().message.find("view"), std::string::npos) << done.error().text();
  // The version and the recorded steps have to agree after a failure. If either had moved to 12,
  // the next run could skip a step that was never completed.
  EXPECT_EQ(single_value(db, "PRAGMA user_version"), "11");
  EXPECT_EQ(single_value(db, "SELECT MAX(version) FROM migrations"), "11");

  // Tables and views share one set of names in SQLite, so the view must go before the table can be
  // created again.
  exec_ok(db, "DROP VIEW adaptive_eco_events");
  // One column is enough here, since the steps above 11 add what they need to the table; the test
  // checks for one of those columns, not for the full schema.
  exec_ok(db, "CREATE TABLE adaptive_eco_events (id TEXT PRIMARY KEY)");
  ASSERT_TRUE(run_migrations(db));
  EXPECT_EQ(single_value(db, "PRAGMA user_version"), "24");
  EXPECT_TRUE(column_exists(db, "adaptive_eco_events", "counterfactual_json"));
}

TEST(MigrationTest, ColumnExistsAnswersFalseForUnknownTablesAndNames) {
  TestHome home;
  auto db = open_raw(home.db_path());
  ASSERT_TRUE(run_migrations(db));
  EXPECT_TRUE(column_exists(db, "sessions", "label"));
  // The comparison is exact, although SQLite itself treats column names that differ only in case
  // as the same. A step that asks for a column in another case would be told it is absent, and its
  // ALTER TABLE would then fail as a duplicate.
  EXPECT_FALSE(column_exists(db, "sessions", "Label"));
  EXPECT_FALSE(column_exists(db, "no_such_table", "label"));
}

TEST(MigrationTest, ReadUserVersionNeverCreatesAFile) {
  TestHome home;
  auto missing = home.path() / "missing.db";
  EXPECT_EQ(read_schema_version(missing), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(missing));

  {
    // The block ends the life of db, so the version below is read from the path without this
    // connection still being around.
    auto db = open_raw(home.db_path());
    ASSERT_TRUE(run_migrations(db));
  }
  EXPECT_EQ(read_schema_version(home.db_path()), 24);
  // Names that are not UTF-8 or hold a NUL are not opened at all.
  EXPECT_EQ(read_schema_version(home.path() / "bad\xff.db"), std::nullopt);
  // The length is given because a plain literal would end at the NUL and the name would become
  // just "a".
  EXPECT_EQ(read_schema_version(std::string("a\0b", 3)), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "bad\xff.db"));
  // A file that is not a database has no version.
  std::ofstream(home.path() / "text.db") << "not a database, just some text";
  // The unnamed stream above is destroyed at the end of its own statement, which writes out the
  // text before this read.
  EXPECT_EQ(read_schema_version(home.path() / "text.db"), std::nullopt);
}

}  // namespace
}  // namespace velmiros::memory
