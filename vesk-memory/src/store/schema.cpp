// Opening an agent's graph database and bringing its schema up to date. The file keeps no
// migrations table: every open runs idempotent steps that test the schema as it finds it.
#include <set>

#include <nlohmann/json.hpp>

#include "store/checkpoints.hpp"
#include "store/store_rows.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/promised_writes.hpp"

namespace vesk::memory {

std::filesystem::path graph_database_path(const std::filesystem::path& home,
                                          std::string_view agent_id) {
  return home / "agents" / std::string(agent_id) / std::string(kGraphDatabaseFile);
}

namespace {

// Stored in the file's user_version once ensure_graph_schema ran on it; a change of the steps
// takes a new value, so that every file runs them again once.
constexpr std::string_view kGraphSchemaVersion = "6";

// The nodes' full-text index merges a level's segments into one bit by bit at each commit once
// the level holds 16 of them, and all at once in a commit that leaves it 24.
constexpr std::string_view kNodesIndexMerging =
    "INSERT INTO vesk_nodes_fts(vesk_nodes_fts, rank) VALUES('automerge', 16); INSERT INTO "
    "vesk_nodes_fts(vesk_nodes_fts, rank) VALUES('crisismerge', 24)";

// Indexes earlier versions made that no statement needs: every turn's node and edge rows
// entered each of them. A node's kind alone is the first column of idx_vesk_nodes_type_time,
// an edge's source that of the edges' key; nothing looks nodes up by project, mission or
// feature. An older version that opens the file makes them again, and the steps here drop
// them once more.
constexpr std::string_view kUnusedIndexes =
    "DROP INDEX IF EXISTS idx_vesk_nodes_type; DROP INDEX IF EXISTS idx_nodes_mission_feature; "
    "DROP INDEX IF EXISTS idx_vesk_nodes_project_type_time; DROP INDEX IF EXISTS "
    "idx_vesk_edges_from";

constexpr std::string_view kEdgesTable =
    "CREATE TABLE IF NOT EXISTS vesk_graph_edges ( from_id TEXT NOT NULL, to_id TEXT NOT NULL, "
    "label TEXT NOT NULL, weight REAL NOT NULL DEFAULT 1.0, metadata TEXT, PRIMARY KEY (from_id, "
    "to_id, label), FOREIGN KEY (from_id) REFERENCES vesk_graph_nodes(id) ON DELETE CASCADE, "
    "FOREIGN KEY (to_id) REFERENCES vesk_graph_nodes(id) ON DELETE CASCADE )";

StoreResult<void> exec(velmiros::base::Database& db, std::string_view sql) {
  auto r = db.exec(sql);
  if (!r) return std::unexpected(StoreError::sqlite(r.error()));
  return {};
}

StoreResult<std::set<std::string>> column_names(velmiros::base::Database& db,
                                                std::string_view table) {
  auto stmt = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
  std::set<std::string> names;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) break;
    names.insert(stmt->column_text(1));
  }
  return names;
}

// Adds each column of `columns` the table lacks, in order.
StoreResult<void> add_missing_columns(
    velmiros::base::Database& db, std::string_view table,
    const std::vector<std::pair<std::string_view, std::string_view>>& columns) {
  auto names = column_names(db, table);
  if (!names) return std::unexpected(names.error());
  for (const auto& [name, sql] : columns) {
    if (names->contains(std::string(name))) continue;
    VELMIROS_TRY_STATUS(exec(db, sql));
  }
  return {};
}

StoreResult<std::int64_t> count(velmiros::base::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  return *row ? stmt->column_int64(0) : 0;
}

// Rebuilds an edges table written before its foreign keys existed; edges whose ends are not
// both stored are dropped with it.
StoreResult<void> migrate_edge_foreign_keys(velmiros::base::Database& db) {
  constexpr std::string_view kTableCount =
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vesk_graph_edges'";
  auto tables = count(db, kTableCount);
  if (!tables) return std::unexpected(tables.error());
  if (*tables == 0) return {};
  auto keys = count(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('vesk_graph_edges')");
  if (!keys) return std::unexpected(keys.error());
  if (*keys > 0) return {};
  VELMIROS_TRY_STATUS(exec(db, "BEGIN IMMEDIATE"));
  const std::string create_new = std::string(kEdgesTable).replace(0, 27, "CREATE TABLE ");
  const std::vector<std::string> steps = {
      "DROP INDEX IF EXISTS idx_vesk_edges_from",
      "ALTER TABLE vesk_graph_edges RENAME TO vesk_graph_edges__old",
      create_new,
      "INSERT INTO vesk_graph_edges (from_id, to_id, label, weight, metadata) SELECT o.from_id, "
      "o.to_id, o.label, COALESCE(o.weight, 1.0), o.metadata FROM vesk_graph_edges__old o WHERE "
      "EXISTS (SELECT 1 FROM vesk_graph_nodes n WHERE n.id = o.from_id) AND EXISTS (SELECT 1 FROM "
      "vesk_graph_nodes n2 WHERE n2.id = o.to_id)",
      "DROP TABLE vesk_graph_edges__old",
      // The old table's indexes went with it, the one on the edges' ends too; the steps that
      // made it do not run again on a file brought up to date.
      "CREATE INDEX IF NOT EXISTS idx_vesk_edges_to ON vesk_graph_edges(to_id, label)",
  };
  for (const auto& step : steps) {
    auto r = exec(db, step);
    if (!r) {
      // The failure being returned is what matters; a failed ROLLBACK means SQLite ended it.
      (void)db.exec("ROLLBACK");
      return r;
    }
  }
  return exec(db, "COMMIT");
}

// Gives the nodes an episode's conversation column, filled from the payloads of the episodes
// stored, and recall's index on it in place of the one on the payload's JSON (each episode
// written parsed its payload twice for that one). It runs each time the steps do: a version
// before the column writes episodes without it and makes the JSON index again, and the column
// is filled anew. One transaction: a file is left with the JSON index or with the column filled
// and its index, never between.
StoreResult<void> migrate_episode_conversation(velmiros::base::Database& db) {
  // The columns are read inside the transaction: another connection may be opening the file at
  // the same time, and only one of them adds the column.
  VELMIROS_TRY_STATUS(exec(db, "BEGIN IMMEDIATE"));
  auto names = column_names(db, "vesk_graph_nodes");
  if (!names) {
    // The failure being returned is what matters; a failed ROLLBACK means SQLite ended it.
    (void)db.exec("ROLLBACK");
    return std::unexpected(names.error());
  }
  std::vector<std::string_view> steps;
  if (!names->contains("conversation_id")) {
    steps.push_back("ALTER TABLE vesk_graph_nodes ADD COLUMN conversation_id TEXT");
  }
  // The value the JSON index held; a payload that is not JSON holds none.
  steps.push_back(
      "UPDATE vesk_graph_nodes SET conversation_id = (CASE WHEN json_valid(payload) THEN "
      "json_extract(payload, '$.node_type.conversation_id') END) WHERE node_type = 'episode' AND "
      "conversation_id IS NOT (CASE WHEN json_valid(payload) THEN json_extract(payload, "
      "'$.node_type.conversation_id') END)");
  steps.push_back(
      "CREATE INDEX IF NOT EXISTS idx_vesk_episode_conversation_id ON "
      "vesk_graph_nodes(conversation_id, timestamp DESC) WHERE node_type = 'episode'");
  steps.push_back("DROP INDEX IF EXISTS idx_vesk_episode_conversation");
  for (const auto step : steps) {
    auto r = exec(db, step);
    if (!r) {
      // The failure being returned is what matters; a failed ROLLBACK means SQLite ended it.
      (void)db.exec("ROLLBACK");
      return r;
    }
  }
  return exec(db, "COMMIT");
}

// Fills the node full-text table once, for files written before it existed.
StoreResult<void> backfill_nodes_fts(velmiros::base::Database& db) {
  if (auto rows = count(db, "SELECT COUNT(*) FROM vesk_nodes_fts"); rows && *rows > 0) return {};
  struct Row {
    std::string id, payload;
    std::optional<std::string> project;
  };
  std::vector<Row> rows;
  {
    auto stmt = db.prepare(
        "SELECT id, payload, project_id FROM vesk_graph_nodes WHERE "
        "TRIM(COALESCE(json_extract(payload, '$.agent_id'), '')) != ''");
    if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(StoreError::sqlite(row.error()));
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2)});
    }
  }
  for (const auto& row : rows) {
    auto payload = velmiros::base::parse_json_or_discarded(row.payload);
    if (payload.is_discarded() || !payload.is_object()) continue;
    auto agent = payload.find("agent_id");
    if (agent == payload.end() || !agent->is_string()) continue;
    std::string agent_id(velmiros::text::trim_white_space(agent->get<std::string>()));
    if (agent_id.empty()) continue;
    std::optional<std::string> project;
    if (row.project) {
      std::string_view trimmed = velmiros::text::trim_white_space(*row.project);
      if (!trimmed.empty()) project = std::string(trimmed);
    }
    if (!project) {
      auto p = payload.find("project_id");
      if (p != payload.end() && p->is_string()) {
        std::string_view trimmed =
            velmiros::text::trim_white_space(p->get_ref<const std::string&>());
        if (!trimmed.empty()) project = std::string(trimmed);
      }
    }
    const std::string body = fts_body_from_payload(row.payload);
    // The table was empty when the backfill began, so no node has a row yet.
    (void)store_rows::refresh_nodes_fts(db, row.id, agent_id, project, body, false);
  }
  return {};
}

// The page cache of each connection to a graph file (SQLite's `cache_size`, in KiB when
// negative).
constexpr std::string_view kGraphCacheSize = "-1024";

}  // namespace

StoreResult<void> ensure_graph_schema(velmiros::base::Database& db) {
  VELMIROS_TRY_STATUS(exec(db,
                           "CREATE TABLE IF NOT EXISTS vesk_graph_nodes ( id TEXT PRIMARY KEY, "
                           "node_type TEXT NOT NULL, payload TEXT NOT NULL, timestamp INTEGER "
                           "NOT NULL )"));
  VELMIROS_TRY_STATUS(exec(db,
                           "CREATE INDEX IF NOT EXISTS idx_vesk_nodes_timestamp ON "
                           "vesk_graph_nodes(timestamp DESC)"));
  VELMIROS_TRY_STATUS(add_missing_columns(
      db, "vesk_graph_nodes",
      {{"project_id", "ALTER TABLE vesk_graph_nodes ADD COLUMN project_id TEXT"}}));
  VELMIROS_TRY_STATUS(add_missing_columns(
      db, "vesk_graph_nodes",
      {{"mission_id", "ALTER TABLE vesk_graph_nodes ADD COLUMN mission_id TEXT"},
       {"feature_id", "ALTER TABLE vesk_graph_nodes ADD COLUMN feature_id TEXT"}}));
  // An index left in place costs its upkeep and changes no read: a failed drop is no failure.
  (void)db.exec(kUnusedIndexes);
  VELMIROS_TRY_STATUS(exec(db, kEdgesTable));
  VELMIROS_TRY_STATUS(
      exec(db, "CREATE INDEX IF NOT EXISTS idx_vesk_edges_to ON vesk_graph_edges(to_id, label)"));
  VELMIROS_TRY_STATUS(add_missing_columns(
      db, "vesk_graph_edges",
      {{"weight", "ALTER TABLE vesk_graph_edges ADD COLUMN weight REAL NOT NULL DEFAULT 1.0"},
       {"metadata", "ALTER TABLE vesk_graph_edges ADD COLUMN metadata TEXT"}}));
  VELMIROS_TRY_STATUS(migrate_edge_foreign_keys(db));
  VELMIROS_TRY_STATUS(exec(
      db,
      "CREATE TABLE IF NOT EXISTS vesk_trajectories ( id TEXT PRIMARY KEY, episode_id TEXT NOT "
      "NULL, graph_trajectory_node_id TEXT, agent_id TEXT NOT NULL, session_id TEXT NOT NULL, "
      "project_id TEXT, recorded_at INTEGER NOT NULL, outcome_json TEXT NOT NULL, "
      "vesk_source_hash TEXT, duration_ms INTEGER NOT NULL DEFAULT 0, steps_json TEXT NOT NULL, "
      "FOREIGN KEY (episode_id) REFERENCES vesk_graph_nodes(id) ON DELETE CASCADE )"));
  VELMIROS_TRY_STATUS(exec(db,
                           "CREATE INDEX IF NOT EXISTS idx_vesk_traj_agent_time ON "
                           "vesk_trajectories(agent_id, recorded_at DESC)"));
  VELMIROS_TRY_STATUS(add_missing_columns(
      db, "vesk_trajectories",
      {{"frame_vars_json", "ALTER TABLE vesk_trajectories ADD COLUMN frame_vars_json TEXT"},
       {"fitness_delta", "ALTER TABLE vesk_trajectories ADD COLUMN fitness_delta REAL"}}));
  VELMIROS_TRY_STATUS(
      exec(db,
           "CREATE VIRTUAL TABLE IF NOT EXISTS vesk_failures_fts USING fts5( "
           "node_id UNINDEXED, body, tokenize = 'unicode61 remove_diacritics 1' )"));
  VELMIROS_TRY_STATUS(exec(db,
                           "CREATE VIRTUAL TABLE IF NOT EXISTS vesk_nodes_fts USING fts5( node_id "
                           "UNINDEXED, agent_id UNINDEXED, project_id UNINDEXED, body, tokenize = "
                           "'unicode61 remove_diacritics 1' )"));
  // Search index upkeep: a failure leaves search short, never the nodes themselves.
  (void)backfill_nodes_fts(db);
  // Every commit of turns' writes adds a segment to the nodes' index. Merging a level's segments
  // once there are 16 of them (24 at most), not 4 (16), rewrites each entry in fewer merges; a
  // search reads more segments and finds the same rows. The settings are kept in the file (a
  // failure to keep them leaves the defaults). The failures' index, written only with failures
  // and searched by recall, keeps the defaults.
  (void)db.exec(kNodesIndexMerging);
  // The newest nodes of one kind (recall, the episode write, learning) without sorting them all.
  // Without the index the same reads sort the kind's nodes: a failed create is no failure.
  (void)db.exec(
      "CREATE INDEX IF NOT EXISTS idx_vesk_nodes_type_time ON vesk_graph_nodes(node_type, "
      "timestamp DESC)");
  // Recall's episodes of one conversation, newest first.
  VELMIROS_TRY_STATUS(migrate_episode_conversation(db));
  // Without the trigger a deleted node's search rows stay behind, and every search's join
  // with the nodes passes over them.
  (void)db.exec(
      "DROP TRIGGER IF EXISTS vesk_graph_nodes_after_delete_fts; CREATE TRIGGER "
      "vesk_graph_nodes_after_delete_fts AFTER DELETE ON vesk_graph_nodes FOR EACH ROW BEGIN "
      "DELETE FROM vesk_nodes_fts WHERE node_id = OLD.id; DELETE FROM vesk_failures_fts WHERE "
      "node_id = OLD.id; END;");
  return {};
}

StoreResult<GraphMemoryStore> GraphMemoryStore::open(const std::filesystem::path& path) {
  // A turn whose reply went out may still be writing to the file: what is read from it now
  // holds that turn's writes (or, past the wait, what is committed so far).
  (void)wait_for_promised_writes(path);
  auto db = velmiros::base::Database::open(path);
  if (!db) return std::unexpected(StoreError::sqlite(db.error()));
  // A turn writes several nodes, edges and counts: in WAL mode without a sync per commit they
  // cost no disk flush each, and a killed daemon still keeps every one that was committed.
  if (auto r = db->apply_standard_pragmas(5000); !r)
    return std::unexpected(StoreError::sqlite(r.error()));
  // The turns add nodes, edges and index entries at the tables' ends and read back the newest:
  // SQLite's default cache (2 MB) kept filling with the pages a long session wrote once and no
  // turn reads again. (At 512 KiB a session of 10,000 messages read seven times the pages back
  // from the file; at 1 MiB about three times, some two a turn.) Best effort: the default works
  // all the same.
  (void)db->set_pragma("cache_size", kGraphCacheSize);
  // A turn's commit that makes the log long leaves its checkpoint (and the file's sync) to
  // another thread.
  store_rows::checkpoint_in_background(*db);
  // The steps test the schema as they find it and rewrite a trigger; a file that this version
  // already brought up to date skips them, so that an open writes nothing.
  auto version = db->pragma_value("user_version");
  if (!version) return std::unexpected(StoreError::sqlite(version.error()));
  if (*version != kGraphSchemaVersion) {
    VELMIROS_TRY_STATUS(ensure_graph_schema(*db));
    if (auto r = db->set_pragma("user_version", kGraphSchemaVersion); !r)
      return std::unexpected(StoreError::sqlite(r.error()));
  }
  return GraphMemoryStore(std::move(*db));
}

StoreResult<GraphMemoryStore> GraphMemoryStore::open_as_is(const std::filesystem::path& path,
                                                           CreateFile create) {
  (void)wait_for_promised_writes(path);  // past the wait, what is committed so far
  auto db = velmiros::base::Database::open(path, {.create = create == CreateFile::Yes});
  if (!db) return std::unexpected(StoreError::sqlite(db.error()));
  if (auto busy = db->set_pragma("busy_timeout", "5000"); !busy) {
    return std::unexpected(StoreError::sqlite(busy.error()));
  }
  if (auto fk = db->exec("PRAGMA foreign_keys = ON;"); !fk) {
    return std::unexpected(StoreError::sqlite(fk.error()));
  }
  return GraphMemoryStore(std::move(*db));
}

StoreResult<GraphMemoryStore> open_graph_memory_store(const std::filesystem::path& path) {
  return GraphMemoryStore::open(path);
}

bool graph_checkpoints_done_by(std::chrono::steady_clock::time_point deadline) {
  return store_rows::background_checkpoints_done_by(deadline);
}

}  // namespace vesk::memory
