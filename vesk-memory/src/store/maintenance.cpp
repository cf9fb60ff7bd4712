// The graph-memory API's operations on a whole graph and on an agent's facts: file copies and
// restores, emptying, node and fact deletes, remembered facts, scoped fact lists, kind counts.
#include "vesk/memory/graph_maintenance.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "store/store_rows.hpp"
#include "velmiros/base/uuid.hpp"

namespace vesk::memory {

namespace fs = std::filesystem;

namespace {

// The statements that run in one transaction; on a failure it is rolled back and the failure
// told.
StoreResult<void> run_in_transaction(velmiros::base::Database& db,
                                     std::initializer_list<std::string_view> statements) {
  if (auto begun = db.exec("BEGIN IMMEDIATE;"); !begun) {
    // SQLite ends a transaction whose BEGIN half failed; the failure is the one told.
    (void)db.exec("ROLLBACK;");
    return std::unexpected(StoreError::sqlite(begun.error()));
  }
  for (std::string_view statement : statements) {
    if (auto done = db.exec(statement); !done) {
      // The failure is the one told; SQLite ends the transaction if the rollback fails.
      (void)db.exec("ROLLBACK;");
      return std::unexpected(StoreError::sqlite(done.error()));
    }
  }
  if (auto committed = db.exec("COMMIT;"); !committed) {
    // The failure is the one told; SQLite ends the transaction if the rollback fails.
    (void)db.exec("ROLLBACK;");
    return std::unexpected(StoreError::sqlite(committed.error()));
  }
  return {};
}

// Runs a delete bound to `bindings`; the rows it removed. The store's kept answers are told
// when it removed any.
StoreResult<std::int64_t> delete_rows(GraphMemoryStore& store, std::string_view sql,
                                      std::initializer_list<store_rows::Binding> bindings) {
  auto& db = store.database();
  VELMIROS_TRY_STATUS(store_rows::run(db, sql, bindings));
  const std::int64_t deleted = db.changes();
  if (deleted > 0) store.forget_kept_answers(GraphMemoryStore::RowsWritten::deleted());
  return deleted;
}

constexpr std::string_view kAgentFacts =
    "node_type = 'semantic' AND COALESCE(json_extract(payload, '$.agent_id'), '') = ?1";
constexpr std::string_view kTagged =
    "EXISTS (SELECT 1 FROM json_each(payload, '$.node_type.tags') je WHERE je.value = ?2)";

}  // namespace

StoreResult<void> copy_graph_file(const fs::path& live, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(StoreError::io("create snapshot dir: " + ec.message()));
  // A file left under the same name would make the copy fail; one that cannot go is reported.
  fs::remove(target, ec);
  if (ec) return std::unexpected(StoreError::io("remove existing snapshot db: " + ec.message()));
  auto store = GraphMemoryStore::open_as_is(live);
  if (!store) return std::unexpected(std::move(store.error()).in_context("open graph db: "));
  auto copied =
      store_rows::run(store->database(), "VACUUM INTO ?1", {store_rows::text(target.string())});
  if (!copied) return std::unexpected(std::move(copied.error()).in_context("copy snapshot db: "));
  return {};
}

StoreResult<void> restore_graph_from(GraphMemoryStore& store, const fs::path& source) {
  auto& db = store.database();
  VELMIROS_TRY_STATUS(
      store_rows::run(db, "ATTACH DATABASE ?1 AS snap", {store_rows::text(source.string())}));
  auto restored = run_in_transaction(
      db, {"DELETE FROM main.vesk_graph_edges", "DELETE FROM main.vesk_graph_nodes",
           "DELETE FROM main.vesk_trajectories", "DELETE FROM main.vesk_nodes_fts",
           "DELETE FROM main.vesk_failures_fts",
           "INSERT INTO main.vesk_graph_nodes SELECT * FROM snap.vesk_graph_nodes",
           "INSERT INTO main.vesk_graph_edges SELECT * FROM snap.vesk_graph_edges",
           "INSERT INTO main.vesk_trajectories SELECT * FROM snap.vesk_trajectories",
           "INSERT INTO main.vesk_nodes_fts SELECT * FROM snap.vesk_nodes_fts",
           "INSERT INTO main.vesk_failures_fts SELECT * FROM snap.vesk_failures_fts"});
  // Best effort: closing the connection detaches the file all the same.
  (void)db.exec("DETACH DATABASE snap");
  if (restored) store.forget_kept_answers(GraphMemoryStore::RowsWritten::any());
  return restored;
}

StoreResult<void> clear_graph(GraphMemoryStore& store) {
  VELMIROS_TRY_STATUS(run_in_transaction(
      store.database(), {"DELETE FROM vesk_graph_edges", "DELETE FROM vesk_graph_nodes"}));
  store.forget_kept_answers(GraphMemoryStore::RowsWritten::any());
  return {};
}

std::expected<std::optional<std::string>, NodeDeleteFailure> delete_graph_node(
    GraphMemoryStore& store, std::string_view id) {
  auto& db = store.database();
  std::optional<std::string> payload;
  if (auto read = store_rows::prepare(db, "SELECT payload FROM vesk_graph_nodes WHERE id = ?1",
                                      {store_rows::text(id)})) {
    if (auto row = read->step(); row && *row) payload = read->column_text(0);
  }
  if (!db.exec("BEGIN IMMEDIATE;")) return std::unexpected(NodeDeleteFailure::Busy);
  const bool removed =
      store_rows::run(db, "DELETE FROM vesk_graph_nodes WHERE id = ?1", {store_rows::text(id)})
          .has_value() &&
      db.changes() > 0;
  if (!removed) {
    // Nothing to keep; SQLite ends the transaction if the rollback fails.
    (void)db.exec("ROLLBACK;");
    return std::unexpected(NodeDeleteFailure::NotFound);
  }
  if (!db.exec("COMMIT;")) {
    // The failure is the one told; SQLite ends the transaction if the rollback fails.
    (void)db.exec("ROLLBACK;");
    return std::unexpected(NodeDeleteFailure::NotCommitted);
  }
  // The statement named the row it deleted: the row hook saw it go.
  store.forget_kept_answers(GraphMemoryStore::RowsWritten::deleted());
  return payload;
}

std::uint64_t delete_graph_nodes(GraphMemoryStore& store, const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  auto& db = store.database();
  auto statement = db.prepare("DELETE FROM vesk_graph_nodes WHERE id = ?1");
  if (!statement) return 0;
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    statement->reset();
    // A failed bind makes the step below fail, which passes the id over.
    (void)statement->bind_text(1, id);
    if (statement->run()) removed += static_cast<std::uint64_t>(db.changes());
  }
  if (removed > 0) store.forget_kept_answers(GraphMemoryStore::RowsWritten::deleted());
  return removed;
}

StoreResult<Uuid> remember_fact(GraphMemoryStore& store, std::string_view agent_id,
                                std::string fact, float confidence, std::vector<std::string> tags) {
  SemanticNode semantic;
  semantic.source_turn_id = velmiros::base::new_uuid_v4();
  semantic.fact = std::move(fact);
  semantic.confidence = confidence;
  semantic.tags = std::move(tags);
  VeskMemoryNode node;
  node.id = velmiros::base::new_uuid_v4();
  node.memory_category = MemoryCategory::Semantic;
  node.agent_id = std::string(agent_id);
  node.node_type = std::move(semantic);
  VELMIROS_TRY_STATUS(store.write_node(node));
  return node.id;
}

StoreResult<std::int64_t> forget_fact(GraphMemoryStore& store, std::string_view agent_id,
                                      std::string_view fact) {
  static const std::string sql =
      "DELETE FROM vesk_graph_nodes WHERE " + std::string(kAgentFacts) +
      " AND COALESCE(json_extract(payload, '$.node_type.fact'), '') = ?2";
  return delete_rows(store, sql, {store_rows::text(agent_id), store_rows::text(fact)});
}

StoreResult<std::int64_t> delete_facts_tagged(GraphMemoryStore& store, std::string_view agent_id,
                                              std::string_view tag) {
  static const std::string sql = "DELETE FROM vesk_graph_nodes WHERE " + std::string(kAgentFacts) +
                                 " AND " + std::string(kTagged);
  return delete_rows(store, sql, {store_rows::text(agent_id), store_rows::text(tag)});
}

StoreResult<std::vector<TaggedFact>> facts_tagged(GraphMemoryStore& store,
                                                  std::string_view agent_id, std::string_view tag,
                                                  std::int64_t limit) {
  static const std::string sql =
      "SELECT id, COALESCE(json_extract(payload, '$.node_type.fact'), '') AS fact, "
      "COALESCE(json_extract(payload, '$.node_type.confidence'), 0.0) AS confidence FROM "
      "vesk_graph_nodes WHERE " +
      std::string(kAgentFacts) + " AND " + std::string(kTagged) +
      " ORDER BY timestamp DESC LIMIT ?3";
  auto statement = store_rows::prepare(
      store.database(), sql,
      {store_rows::text(agent_id), store_rows::text(tag), store_rows::integer(limit)});
  if (!statement) return std::unexpected(statement.error());
  std::vector<TaggedFact> facts;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    using velmiros::base::ColumnType;
    // A fact is a text and a confidence a number; a row that holds anything else is passed over.
    const ColumnType confidence = statement->column_type(2);
    if (statement->column_type(1) != ColumnType::Text) continue;
    if (confidence != ColumnType::Integer && confidence != ColumnType::Float) continue;
    facts.push_back(
        {statement->column_text(0), statement->column_text(1), statement->column_double(2)});
  }
  return facts;
}

std::vector<KindCount> count_nodes_by_kind(GraphMemoryStore& store) {
  std::vector<KindCount> counts;
  auto statement = store.database().prepare(
      "SELECT node_type, COUNT(*) FROM vesk_graph_nodes GROUP BY node_type");
  if (!statement) return counts;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    if (statement->column_type(0) != velmiros::base::ColumnType::Text) continue;
    counts.push_back(
        {statement->column_text(0), std::max<std::int64_t>(statement->column_int64(1), 0)});
  }
  return counts;
}

namespace {

StoredNodeRow stored_node_row(velmiros::base::Statement& statement) {
  return {statement.column_text(0), statement.column_text(1), statement.column_text(2),
          statement.column_int64(3)};
}

}  // namespace

StoreResult<std::vector<StoredNodeRow>> recent_node_rows(GraphMemoryStore& store,
                                                         std::int64_t since, std::int64_t limit) {
  auto statement = store_rows::prepare(
      store.database(),
      "SELECT id, node_type, payload, timestamp FROM vesk_graph_nodes WHERE timestamp >= ?1 ORDER "
      "BY timestamp DESC LIMIT ?2",
      {store_rows::integer(since), store_rows::integer(limit)});
  if (!statement) return std::unexpected(statement.error());
  std::vector<StoredNodeRow> rows;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    rows.push_back(stored_node_row(*statement));
  }
  return rows;
}

std::vector<StoredNodeRow> node_rows_of(GraphMemoryStore& store,
                                        const std::vector<std::string>& ids) {
  std::vector<StoredNodeRow> rows;
  auto one = store.database().prepare(
      "SELECT id, node_type, payload, timestamp FROM vesk_graph_nodes WHERE id = ?1");
  if (!one) return rows;
  for (const auto& id : ids) {
    one->reset();
    // A failed bind makes the step below fail, which passes the id over.
    (void)one->bind_text(1, id);
    if (auto row = one->step(); row && *row) rows.push_back(stored_node_row(*one));
  }
  return rows;
}

std::vector<StoredEdgeRow> edge_rows(GraphMemoryStore& store) {
  std::vector<StoredEdgeRow> rows;
  auto edges = store.database().prepare("SELECT from_id, to_id, label FROM vesk_graph_edges");
  if (!edges) return rows;
  while (true) {
    auto row = edges->step();
    if (!row || !*row) break;
    rows.push_back({edges->column_text(0), edges->column_text(1), edges->column_text(2)});
  }
  return rows;
}

}  // namespace vesk::memory
