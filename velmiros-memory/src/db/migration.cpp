// The main database's schema, one numbered step at a time. Every statement is repeatable
// (IF NOT EXISTS, a column test before each ALTER TABLE, INSERT OR IGNORE for the record row),
// so a run that stopped half-way is completed by the next one.
#include "velmiros/memory/db/migration.hpp"

#include <sqlite3.h>

#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::memory {
namespace {

struct ColumnAddition {
  std::string_view column;
  std::string_view declaration;
};

struct MigrationStep {
  std::uint32_t version;
  std::string_view description;
  // Columns added to `table` when missing, before `batch` runs.
  std::string_view table;
  std::vector<ColumnAddition> columns;
  std::string_view batch;
};

constexpr std::string_view kInitialSchema = R"sql(
CREATE TABLE IF NOT EXISTS agents (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    manifest BLOB NOT NULL,
    state TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    messages BLOB NOT NULL,
    context_window_tokens INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
    id TEXT PRIMARY KEY,
    source_agent TEXT NOT NULL,
    target TEXT NOT NULL,
    payload BLOB NOT NULL,
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp);
CREATE INDEX IF NOT EXISTS idx_events_source ON events(source_agent);
CREATE TABLE IF NOT EXISTS kv_store (
    agent_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value BLOB NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (agent_id, key)
);
CREATE TABLE IF NOT EXISTS task_queue (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    task_type TEXT NOT NULL,
    payload BLOB NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    priority INTEGER NOT NULL DEFAULT 0,
    scheduled_at TEXT,
    created_at TEXT NOT NULL,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_status_priority ON task_queue(status, priority DESC);
CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    content TEXT NOT NULL,
    source TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'episodic',
    confidence REAL NOT NULL DEFAULT 1.0,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    accessed_at TEXT NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS entities (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    name TEXT NOT NULL,
    properties TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS relations (
    id TEXT PRIMARY KEY,
    source_entity TEXT NOT NULL,
    relation_type TEXT NOT NULL,
    target_entity TEXT NOT NULL,
    properties TEXT NOT NULL DEFAULT '{}',
    confidence REAL NOT NULL DEFAULT 1.0,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_relations_source ON relations(source_entity);
CREATE INDEX IF NOT EXISTS idx_relations_target ON relations(target_entity);
CREATE INDEX IF NOT EXISTS idx_relations_type ON relations(relation_type);
CREATE TABLE IF NOT EXISTS migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL,
    description TEXT
);
)sql";

constexpr std::string_view kUsageEvents = R"sql(
CREATE TABLE IF NOT EXISTS usage_events (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    model TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0,
    tool_calls INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_usage_agent_time ON usage_events(agent_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_usage_timestamp ON usage_events(timestamp);
)sql";

constexpr std::string_view kCanonicalSessions = R"sql(
CREATE TABLE IF NOT EXISTS canonical_sessions (
    agent_id TEXT PRIMARY KEY,
    messages BLOB NOT NULL,
    compaction_cursor INTEGER NOT NULL DEFAULT 0,
    compacted_summary TEXT,
    updated_at TEXT NOT NULL
);
)sql";

// A session's messages appended after its row's, one row per save (see session.hpp). Without
// a row id: each row lies in its session's run of the key, its bytes past the first ~500 on a
// page of their own.
constexpr std::string_view kSessionTail = R"sql(
CREATE TABLE IF NOT EXISTS session_tail (
    session_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    messages BLOB NOT NULL,
    message_count INTEGER NOT NULL,
    PRIMARY KEY (session_id, seq)
) WITHOUT ROWID;
)sql";

constexpr std::string_view kPairedDevices = R"sql(
CREATE TABLE IF NOT EXISTS paired_devices (
    device_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    platform TEXT NOT NULL,
    paired_at TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    push_token TEXT
);
)sql";

constexpr std::string_view kAuditEntries = R"sql(
CREATE TABLE IF NOT EXISTS audit_entries (
    seq INTEGER PRIMARY KEY,
    timestamp TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    action TEXT NOT NULL,
    detail TEXT NOT NULL,
    outcome TEXT NOT NULL,
    prev_hash TEXT NOT NULL,
    hash TEXT NOT NULL
);
)sql";

constexpr std::string_view kEcoCompressionEvents = R"sql(
CREATE TABLE IF NOT EXISTS eco_compression_events (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    mode TEXT NOT NULL,
    original_tokens_est INTEGER NOT NULL DEFAULT 0,
    compressed_tokens_est INTEGER NOT NULL DEFAULT 0,
    savings_pct INTEGER NOT NULL DEFAULT 0,
    semantic_preservation_score REAL
);
CREATE INDEX IF NOT EXISTS idx_eco_compression_timestamp ON eco_compression_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_eco_compression_agent_time
    ON eco_compression_events(agent_id, timestamp);
)sql";

constexpr std::string_view kAdaptiveEcoEvents = R"sql(
CREATE TABLE IF NOT EXISTS adaptive_eco_events (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    effective_mode TEXT NOT NULL,
    recommended_mode TEXT NOT NULL,
    base_mode_before_circuit TEXT,
    circuit_breaker_tripped INTEGER NOT NULL DEFAULT 0,
    hysteresis_blocked INTEGER NOT NULL DEFAULT 0,
    shadow_only INTEGER NOT NULL DEFAULT 1,
    enforce INTEGER NOT NULL DEFAULT 0,
    provider TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    cache_capability TEXT NOT NULL DEFAULT '',
    input_price_per_million REAL,
    reason_codes_json TEXT NOT NULL DEFAULT '[]',
    semantic_preservation_score REAL
);
CREATE INDEX IF NOT EXISTS idx_adaptive_eco_timestamp ON adaptive_eco_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_adaptive_eco_agent_time ON adaptive_eco_events(agent_id, timestamp);
)sql";

constexpr std::string_view kQuotaBlockEvents = R"sql(
CREATE TABLE IF NOT EXISTS quota_block_events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    reason TEXT NOT NULL,
    est_input_tokens INTEGER NOT NULL DEFAULT 0,
    est_output_tokens INTEGER NOT NULL DEFAULT 0,
    est_cost_usd REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_quota_block_timestamp ON quota_block_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_quota_block_agent_time ON quota_block_events(agent_id, timestamp);
)sql";

constexpr std::string_view kProviderModelIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_eco_compression_provider_model_time
    ON eco_compression_events(provider, model, timestamp);
)sql";

constexpr std::string_view kGraphMemoryAccounting = R"sql(
CREATE TABLE IF NOT EXISTS graph_memory_prompt_accounting (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    model TEXT NOT NULL DEFAULT '',
    tokens_with_o200k INTEGER NOT NULL DEFAULT 0,
    tokens_without_o200k INTEGER NOT NULL DEFAULT 0,
    receipt_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_mem_acct_agent_time
    ON graph_memory_prompt_accounting(agent_id, timestamp);
)sql";

constexpr std::string_view kNodeTurnCounts = R"sql(
CREATE TABLE IF NOT EXISTS graph_memory_node_turn_counts (
    agent_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    turn_appearances INTEGER NOT NULL DEFAULT 0,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (agent_id, node_id)
);
)sql";

constexpr std::string_view kMissionEvents = R"sql(
CREATE TABLE IF NOT EXISTS mission_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id TEXT NOT NULL,
    mission_id TEXT,
    event_json TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mission_events_agent_time
    ON mission_events(agent_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_mission_events_mission
    ON mission_events(mission_id, created_at DESC);
)sql";

constexpr std::string_view kMissionStats = R"sql(
CREATE TABLE IF NOT EXISTS mission_stats (
    mission_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    state TEXT NOT NULL,
    started_at TEXT,
    ended_at TEXT,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0,
    tool_calls INTEGER NOT NULL DEFAULT 0,
    eco_saved_usd REAL NOT NULL DEFAULT 0.0,
    duration_sec INTEGER NOT NULL DEFAULT 0,
    expected_tool_calls INTEGER,
    effort_pct INTEGER,
    features_shipped INTEGER NOT NULL DEFAULT 0,
    assertions_passed INTEGER NOT NULL DEFAULT 0,
    clean_run INTEGER NOT NULL DEFAULT 0,
    outcome_pct INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (mission_id, agent_id)
);
CREATE INDEX IF NOT EXISTS idx_mission_stats_agent ON mission_stats(agent_id, ended_at DESC);
)sql";

const std::vector<MigrationStep>& migration_steps() {
  static const std::vector<MigrationStep> steps = {
      {1, "Initial schema", "", {}, kInitialSchema},
      {2,
       "Add collaboration columns to task_queue",
       "task_queue",
       {{"title", "TEXT DEFAULT ''"},
        {"description", "TEXT DEFAULT ''"},
        {"assigned_to", "TEXT DEFAULT ''"},
        {"created_by", "TEXT DEFAULT ''"},
        {"result", "TEXT DEFAULT ''"}},
       ""},
      {3, "Add embedding column to memories", "memories", {{"embedding", "BLOB DEFAULT NULL"}}, ""},
      {4, "Add usage_events table for cost tracking", "", {}, kUsageEvents},
      {5, "Add canonical_sessions for cross-channel memory", "", {}, kCanonicalSessions},
      {6,
       "Add label column to sessions for human-readable labels",
       "sessions",
       {{"label", "TEXT"}},
       ""},
      {7, "Add paired_devices table for device pairing", "", {}, kPairedDevices},
      {8, "Add audit_entries table for persistent Merkle audit trail", "", {}, kAuditEntries},
      {9,
       "Add eco_compression_events table for durable compression telemetry",
       "",
       {},
       kEcoCompressionEvents},
      {10,
       "Extend usage_events with cache token columns",
       "usage_events",
       {{"cache_creation_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
        {"cache_read_input_tokens", "INTEGER NOT NULL DEFAULT 0"}},
       ""},
      {11, "Add adaptive_eco_events for adaptive eco telemetry", "", {}, kAdaptiveEcoEvents},
      {12,
       "Adaptive eco confidence + counterfactual JSON",
       "adaptive_eco_events",
       {{"adaptive_confidence", "REAL"}, {"counterfactual_json", "TEXT"}},
       ""},
      {13, "Add quota_block_events for budget/token cap telemetry", "", {}, kQuotaBlockEvents},
      {14,
       "Catalog-priced compression savings columns on eco_compression_events",
       "eco_compression_events",
       {{"model", "TEXT NOT NULL DEFAULT ''"},
        {"input_tokens_saved", "INTEGER NOT NULL DEFAULT 0"},
        {"input_price_per_million_usd", "REAL NOT NULL DEFAULT 0.0"},
        {"est_input_cost_saved_usd", "REAL NOT NULL DEFAULT 0.0"}},
       ""},
      {15,
       "Provider + billed input tokens/cost on eco_compression_events",
       "eco_compression_events",
       {{"provider", "TEXT NOT NULL DEFAULT ''"},
        {"billed_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
        {"billed_input_cost_usd", "REAL NOT NULL DEFAULT 0.0"}},
       kProviderModelIndex},
      {16,
       "Add infer_control_plane_json for vesk-inference-server session protocol",
       "sessions",
       {{"infer_control_plane_json", "TEXT"}},
       ""},
      {17,
       "Add graph_memory_prompt_accounting for prompt token audits",
       "",
       {},
       kGraphMemoryAccounting},
      {18,
       "Graph-memory accounting metered link + node turn counts ledger",
       "graph_memory_prompt_accounting",
       {{"usage_event_id", "TEXT"},
        {"metered_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
        {"metered_output_tokens", "INTEGER NOT NULL DEFAULT 0"},
        {"metered_cost_usd", "REAL NOT NULL DEFAULT 0"}},
       kNodeTurnCounts},
      {19,
       "sticky_workflow_json for ToolPatch ceiling persistence",
       "sessions",
       {{"sticky_workflow_json", "TEXT"}},
       ""},
      {20, "mission_events audit table", "", {}, kMissionEvents},
      {21,
       "usage_events mission_id and feature_id columns",
       "usage_events",
       {{"mission_id", "TEXT"}, {"feature_id", "TEXT"}},
       ""},
      {22, "mission_stats rollup table", "", {}, kMissionStats},
      {23,
       "sessions.last_tool_activity_unix_ms for post-tool capability cooldown",
       "sessions",
       {{"last_tool_activity_unix_ms", "INTEGER"}},
       ""},
      {24, "session_tail for messages appended after a session's row", "", {}, kSessionTail},
  };
  return steps;
}

MemoryResult<void> failed(const base::SqliteError& error) {
  return std::unexpected(sqlite_failure(error));
}

MemoryResult<void> run_step(base::Database& db, const MigrationStep& step) {
  for (const auto& addition : step.columns) {
    if (column_exists(db, step.table, addition.column)) continue;
    // Table, column and declaration are constants of the schema above, never outside input.
    std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", step.table, addition.column,
                                  addition.declaration);
    if (auto done = db.exec(sql); !done) return failed(done.error());
  }
  if (!step.batch.empty()) {
    if (auto done = db.exec(step.batch); !done) return failed(done.error());
  }
  auto record = db.prepare(
      "INSERT OR IGNORE INTO migrations (version, applied_at, description) "
      "VALUES (?1, datetime('now'), ?2)");
  if (!record) return failed(record.error());
  if (auto done = record->bind_int64(1, step.version); !done) return failed(done.error());
  if (auto done = record->bind_text(2, step.description); !done) return failed(done.error());
  if (auto done = record->run(); !done) return failed(done.error());
  return {};
}

}  // namespace

std::string newer_schema_message(std::int64_t stored_version) {
  return fmt::format(
      "Database schema version {} is newer than this build supports ({}); refusing to open it",
      stored_version, SCHEMA_VERSION);
}

MemoryResult<void> run_migrations(base::Database& db) {
  return run_migrations_to(db, SCHEMA_VERSION);
}

MemoryResult<void> run_migrations_to(base::Database& db, std::uint32_t target) {
  std::int64_t stored = 0;
  if (auto statement = db.prepare("PRAGMA user_version"); statement) {
    auto row = statement->step();
    if (row && *row) stored = statement->column_int64(0);
  }
  if (stored < 0) stored = 0;
  if (stored > SCHEMA_VERSION)
    return std::unexpected(MemoryError::memory(newer_schema_message(stored)));

  for (const auto& step : migration_steps()) {
    if (step.version <= stored || step.version > target) continue;
    if (auto done = run_step(db, step); !done) return done;
  }
  // Writing the version, even the same one, is a write transaction with its syncs: a file
  // already at the version is left as it is.
  if (stored == static_cast<std::int64_t>(target)) return {};
  if (auto done = db.set_pragma("user_version", std::to_string(target)); !done) {
    return failed(done.error());
  }
  return {};
}

MemoryResult<void> create_query_indexes(base::Database& db) {
  // Recall reads the newest accesses first, of one agent or of all: walking these in order
  // stops at the limit instead of sorting every memory of the agent.
  constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_memories_agent_recency
    ON memories(agent_id, deleted, accessed_at, access_count);
CREATE INDEX IF NOT EXISTS idx_memories_recency ON memories(deleted, accessed_at, access_count);
)sql";
  if (auto done = db.exec(kIndexes); !done) return failed(done.error());
  return {};
}

MemoryResult<void> create_memory_text_index(base::Database& db) {
  // A text recall matches the query anywhere in a memory: without an index it reads every
  // memory of the agent whenever the text occurs in none, at every turn. The trigram table
  // finds the memories holding each run of three or more characters of the pattern; SQLite
  // still tests the pattern itself on what it finds. It holds no copy of the text (it reads it
  // from `memories`), and the triggers keep it up to date for every writer, an older build's
  // too. Only the content is indexed: an access, which changes the row at every recall, leaves
  // the index alone.
  constexpr std::string_view kIndex = R"sql(
CREATE VIRTUAL TABLE memory_texts USING fts5(
    content, content='memories', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS memory_texts_insert AFTER INSERT ON memories BEGIN
    INSERT INTO memory_texts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER IF NOT EXISTS memory_texts_delete AFTER DELETE ON memories BEGIN
    INSERT INTO memory_texts(memory_texts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER IF NOT EXISTS memory_texts_update AFTER UPDATE OF content ON memories BEGIN
    INSERT INTO memory_texts(memory_texts, rowid, content) VALUES ('delete', old.rowid, old.content);
    INSERT INTO memory_texts(rowid, content) VALUES (new.rowid, new.content);
END;
INSERT INTO memory_texts(memory_texts) VALUES ('rebuild');
)sql";
  auto present = db.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'memory_texts'");
  if (!present) return failed(present.error());
  auto row = present->step();
  if (!row) return failed(row.error());
  if (*row && present->column_int64(0) != 0) return {};
  // The table, its triggers and the rows already stored go in one transaction: a file never
  // holds an index that misses memories written before it.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return failed(begun.error());
  if (auto done = db.exec(kIndex); !done) {
    (void)db.exec("ROLLBACK");  // the statement's own error is the one reported
    return failed(done.error());
  }
  if (auto done = db.exec("COMMIT"); !done) {
    (void)db.exec("ROLLBACK");  // the commit's own error is the one reported
    return failed(done.error());
  }
  return {};
}

MemoryResult<void> drop_unread_indexes(base::Database& db) {
  // Earlier builds made these on rows every turn inserts or updates, and no statement reads
  // them: the two agent indexes are the leading column of a wider one (the recency index, the
  // primary key), the planner never picks the scope index over the recency walk, the audit log
  // is read whole in its order of rows, nothing selects by compression mode or by the usage's
  // mission, the accounting's time filters are on julianday() of the column, and the node
  // counts are read whole. Each cost a b-tree insert and a logged page at every turn's commit.
  // Absent, each statement only reads the schema.
  constexpr std::string_view kUnread = R"sql(
DROP INDEX IF EXISTS idx_memories_agent;
DROP INDEX IF EXISTS idx_memories_scope;
DROP INDEX IF EXISTS idx_audit_agent;
DROP INDEX IF EXISTS idx_audit_timestamp;
DROP INDEX IF EXISTS idx_audit_action;
DROP INDEX IF EXISTS idx_eco_compression_mode_time;
DROP INDEX IF EXISTS idx_usage_events_mission_time;
DROP INDEX IF EXISTS idx_graph_mem_acct_timestamp;
DROP INDEX IF EXISTS idx_graph_mem_turn_counts_agent;
DROP INDEX IF EXISTS idx_graph_mem_turn_counts_time;
)sql";
  if (auto done = db.exec(kUnread); !done) return failed(done.error());
  return {};
}

bool column_exists(base::Database& db, std::string_view table, std::string_view column) {
  auto statement = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!statement) return false;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) return false;
    if (statement->column_type(1) == base::ColumnType::Text &&
        statement->column_text(1) == column) {
      return true;
    }
  }
}

std::optional<std::int32_t> read_schema_version(const std::filesystem::path& path) {
  const std::string name = path.string();
  if (!text::is_valid_utf8(name) || name.find('\0') != std::string::npos) return std::nullopt;
  sqlite3* db = nullptr;
  // Read-only and without the library's own mutex: the connection is this call's alone, and
  // a missing file is never created.
  const int opened =
      sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::optional<std::int32_t> version;
  if (opened == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      version = static_cast<std::int32_t>(sqlite3_column_int(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return version;
}

}  // namespace velmiros::memory
