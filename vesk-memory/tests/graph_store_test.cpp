// The per-agent graph store over a temporary home: schema and upgrades, writes with their
// edges and full-text rows, searches, walks, trajectory rows, the session goal, snapshot
// import and export, and the integrity check.
#include "vesk/memory/graph_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "graph_home_test_support.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/agent_graph_query.hpp"
#include "vesk/memory/graph_maintenance.hpp"
#include "vesk/memory/session_goal.hpp"

namespace vesk::memory {
namespace {

using velmiros::base::new_uuid_v4;
using velmiros::base::to_string;

// An export's text without its export time, the one place two exports of one graph may differ.
std::string without_time(std::string text) {
  const auto at = text.find("\"exported_at\": \"");
  if (at != std::string::npos) text.erase(at, text.find('"', at + 16) + 1 - at);
  return text;
}

class GraphStoreTest : public testing::GraphHomeTest {
 protected:
  std::int64_t count(GraphMemoryStore& store, const std::string& sql) {
    auto stmt = store.database().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().text();
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->column_int64(0);
  }
  // A change made to the graph outside the store's own writes.
  static void run_sql(GraphMemoryStore& on, const std::string& sql) {
    auto done = on.database().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  // One change of a table of changes, each followed by the reads under test.
  struct ChangeStep {
    std::string name;
    std::function<void()> change;
  };
};

VeskMemoryNode fact(std::string agent, std::string text, std::vector<std::string> tags = {}) {
  SemanticNode payload;
  payload.fact = std::move(text);
  payload.source_turn_id = new_uuid_v4();
  payload.tags = std::move(tags);
  VeskMemoryNode node;
  node.id = new_uuid_v4();
  node.agent_id = std::move(agent);
  node.node_type = std::move(payload);
  return node;
}

VeskMemoryNode episode(std::string agent, std::int64_t time) {
  EpisodicNode payload;
  payload.turn_id = new_uuid_v4();
  payload.timestamp = time;
  VeskMemoryNode node;
  node.id = new_uuid_v4();
  node.memory_category = MemoryCategory::Episodic;
  node.agent_id = std::move(agent);
  node.node_type = std::move(payload);
  return node;
}

VeskMemoryNode failure(std::string agent, std::string message, std::int64_t time) {
  VeskMemoryNode node;
  node.id = new_uuid_v4();
  node.memory_category = MemoryCategory::Failure;
  node.agent_id = std::move(agent);
  node.node_type = FailureNode{time,         "tool_runner:error", "shell",     std::nullopt,
                               std::nullopt, std::move(message),  std::nullopt};
  return node;
}

TEST_F(GraphStoreTest, AnOlderFileIsUpgradedInPlace) {
  const std::string kept_from = "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  const std::string kept_to = "11111111-2222-4333-8444-555555555555";
  {
    std::filesystem::create_directories(db_path().parent_path());
    auto db = velmiros::base::Database::open(db_path());
    ASSERT_TRUE(db);
    VeskMemoryNode a = fact("agent-1", "the disk was full");
    a.id = *velmiros::base::parse_uuid(kept_from);
    VeskMemoryNode b = fact("", "no owner");
    b.id = *velmiros::base::parse_uuid(kept_to);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE vesk_graph_nodes (id TEXT PRIMARY KEY, node_type TEXT NOT NULL, payload "
        "TEXT NOT NULL, timestamp INTEGER NOT NULL);"
        "CREATE TABLE vesk_graph_edges (from_id TEXT NOT NULL, to_id TEXT NOT NULL, label TEXT "
        "NOT NULL, PRIMARY KEY (from_id, to_id, label));"));
    auto insert = db->prepare("INSERT INTO vesk_graph_nodes VALUES (?1, 'semantic', ?2, 5)");
    for (const auto* node : {&a, &b}) {
      insert->reset();
      ASSERT_TRUE(insert->bind_text(1, to_string(node->id)));
      ASSERT_TRUE(insert->bind_text(2, memory_node_to_json(*node)));
      ASSERT_TRUE(insert->run());
    }
    ASSERT_TRUE(db->exec("INSERT INTO vesk_graph_edges VALUES ('" + kept_from + "', '" + kept_to +
                         "', 'about'), ('" + kept_from + "', 'gone', 'about')"));
  }
  auto store = open_store();
  for (const auto& column : {"project_id", "mission_id", "feature_id"}) {
    EXPECT_EQ(count(store, std::string("SELECT COUNT(*) FROM pragma_table_info('vesk_graph_nodes') "
                                       "WHERE name = '") +
                               column + "'"),
              1);
  }
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM pragma_foreign_key_list('vesk_graph_edges')"), 2);
  // The rebuilt table keeps the index on its edges' ends: an up-to-date file skips the steps
  // that made it, and every delete of a node would scan all edges for its incoming ones.
  EXPECT_EQ(count(store,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                  "'idx_vesk_edges_to' AND tbl_name = 'vesk_graph_edges'"),
            1);
  // The edge to a missing node went with the rebuild; the kept one reads weight 1.0.
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_graph_edges"), 1);
  EXPECT_EQ(count(store,
                  "SELECT COUNT(*) FROM vesk_graph_edges WHERE weight = 1.0 AND metadata "
                  "IS NULL"),
            1);
  EXPECT_EQ(count(store,
                  "SELECT COUNT(*) FROM pragma_table_info('vesk_trajectories') WHERE name "
                  "IN ('frame_vars_json', 'fitness_delta')"),
            2);
  // The full-text table was filled for the node with an owner only.
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts"), 1);
  auto found = search_nodes_fts(store, "agent-1", "disk", std::nullopt, 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(to_string(found->front().id), kept_from);

  // Opening an up-to-date file changes nothing.
  { auto again = open_store(); }
  auto reopened = open_store();
  EXPECT_EQ(count(reopened, "SELECT COUNT(*) FROM vesk_nodes_fts"), 1);
  EXPECT_EQ(count(reopened, "SELECT COUNT(*) FROM vesk_graph_edges"), 1);

  // A file an earlier version rebuilt so lost that index and was stamped up to date: it gets
  // the index back on its next open.
  ASSERT_TRUE(reopened.database().exec("DROP INDEX idx_vesk_edges_to; PRAGMA user_version = 5"));
  auto repaired = open_store();
  EXPECT_EQ(count(repaired,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                  "'idx_vesk_edges_to'"),
            1);
}

// The indexes no statement needs are dropped, from a new file and from an older one that holds
// them (a version before makes them again when it opens the file). Each read that went through
// one of them answers as it did over a file that still holds them, in the same order: the
// lists of a kind in the order the rows were written, whatever their times say.
TEST_F(GraphStoreTest, IndexesNoStatementNeedsAreDroppedAndTheReadsAnswerAsBefore) {
  const std::vector<std::string> dropped = {"idx_vesk_nodes_type", "idx_nodes_mission_feature",
                                            "idx_vesk_nodes_project_type_time",
                                            "idx_vesk_edges_from"};
  const auto open_file = [&](const std::string& name) {
    auto store = open_graph_memory_store(home_.path() / name);
    EXPECT_TRUE(store) << (store ? "" : store.error().text());
    return std::move(*store);
  };
  const auto indexes = [&](GraphMemoryStore& store) {
    auto stmt = store.database().prepare(
        "SELECT ' ' || group_concat(name, ' ') || ' ' FROM (SELECT name FROM sqlite_master WHERE "
        "type = 'index' ORDER BY name)");
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    return row && *row ? stmt->column_text(0) : std::string();
  };
  auto ours = open_file("ours.db");
  auto older = open_file("older.db");
  ASSERT_TRUE(older.database().exec(
      "CREATE INDEX idx_vesk_nodes_type ON vesk_graph_nodes(node_type); CREATE INDEX "
      "idx_nodes_mission_feature ON vesk_graph_nodes(mission_id, feature_id, node_type, "
      "timestamp DESC); CREATE INDEX idx_vesk_nodes_project_type_time ON "
      "vesk_graph_nodes(project_id, node_type, timestamp); CREATE INDEX idx_vesk_edges_from ON "
      "vesk_graph_edges(from_id, label)"));
  for (const auto& name : dropped) {
    EXPECT_EQ(indexes(ours).find(" " + name + " "), std::string::npos) << name;
    EXPECT_NE(indexes(older).find(" " + name + " "), std::string::npos) << name;
  }

  std::vector<VeskMemoryNode> nodes;
  for (int i = 0; i < 4; ++i) {
    const std::string agent = i % 2 == 0 ? "agent-1" : "agent-2";
    nodes.push_back(fact(agent, "fact " + std::to_string(i)));
    nodes.push_back(new_persona_node("trait " + std::to_string(i), 0.5f, {}));
    nodes.push_back(new_procedural_node("steps " + std::to_string(i), {"shell"}, 0.7f));
    nodes[nodes.size() - 2].agent_id = agent;
    nodes.back().agent_id = agent;
  }
  for (auto* store : {&ours, &older}) {
    for (const auto& node : nodes) ASSERT_TRUE(store->write_node(node));
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      ASSERT_TRUE(store->insert_edge(nodes[i % 3].id, nodes[i].id, i % 2 ? "about" : "follows"));
    }
    // Each row newer than the one written before: a kind read newest first runs against the
    // written order.
    ASSERT_TRUE(store->database().exec("UPDATE vesk_graph_nodes SET timestamp = 1000 + rowid"));
  }
  const auto ids = [](const StoreResult<std::vector<VeskMemoryNode>>& read) {
    EXPECT_TRUE(read) << (read ? "" : read.error().text());
    std::string out;
    for (const auto& node : read.value_or(std::vector<VeskMemoryNode>{})) {
      out += to_string(node.id) + " ";
    }
    return out;
  };
  // The statement as it read the older file, through the index of the kind alone.
  const auto older_read = [&](const std::string& sql, const std::string& agent) {
    auto stmt = older.database().prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_text(1, agent));
    std::string out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto node = memory_node_from_json(stmt->column_text(0));
      EXPECT_TRUE(node);
      if (node) out += to_string(node->id) + " ";
    }
    return out;
  };
  const auto agent_query = "COALESCE(json_extract(payload, '$.agent_id'), '') = ?1";
  struct Case {
    std::string kind;
    std::function<StoreResult<std::vector<VeskMemoryNode>>(AgentGraphQuery&)> read;
    std::string also = "";
  };
  const std::vector<Case> cases = {
      {"semantic", [](AgentGraphQuery& q) { return q.query_semantics(); }},
      {"persona", [](AgentGraphQuery& q) { return q.query_personas(); }},
      {"procedural", [](AgentGraphQuery& q) { return q.query_active_procedurals(); },
       " AND ( json_extract(payload, '$.node_type.retired') IS NULL OR json_extract(payload, "
       "'$.node_type.retired') = 0 OR CAST(json_extract(payload, '$.node_type.retired') AS "
       "TEXT) = 'false' )"},
  };
  for (const char* agent : {"agent-1", "agent-2"}) {
    for (const auto& c : cases) {
      AgentGraphQuery query(agent, ours);
      const std::string before =
          older_read("SELECT payload FROM vesk_graph_nodes WHERE node_type = '" + c.kind +
                         "' AND " + agent_query + c.also,
                     agent);
      EXPECT_EQ(std::count(before.begin(), before.end(), ' '), 2) << c.kind << " " << agent;
      EXPECT_EQ(ids(c.read(query)), before) << c.kind << " " << agent;
    }
  }
  for (const auto& node : nodes) {
    for (const char* label : {"about", "follows"}) {
      EXPECT_EQ(ids(ours.out_neighbors_by_label(node.id, label)),
                ids(older.out_neighbors_by_label(node.id, label)))
          << label;
      EXPECT_EQ(ids(ours.in_neighbors_by_label(node.id, label)),
                ids(older.in_neighbors_by_label(node.id, label)))
          << label;
    }
  }
  // A node's removal takes the edges from it as it did through the index of their sources.
  const auto edges = [](GraphMemoryStore& store) {
    auto stmt = store.database().prepare(
        "SELECT group_concat(e, ' ') FROM (SELECT from_id || '>' || to_id || ':' || label AS e "
        "FROM vesk_graph_edges ORDER BY e)");
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    return row && *row ? stmt->column_text(0) : std::string();
  };
  for (auto* store : {&ours, &older}) {
    auto remove = store->database().prepare("DELETE FROM vesk_graph_nodes WHERE id = ?1");
    ASSERT_TRUE(remove);
    ASSERT_TRUE(remove->bind_text(1, to_string(nodes[1].id)));
    ASSERT_TRUE(remove->run());
  }
  EXPECT_EQ(edges(ours), edges(older));
  EXPECT_EQ(edges(ours).find(to_string(nodes[1].id) + ">"), std::string::npos);

  // The plans of those reads, over the indexes left.
  const auto plan = [&](const std::string& sql) {
    auto stmt = ours.database().prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt);
    std::string steps;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      steps += stmt->column_text(3) + "\n";
    }
    return steps;
  };
  EXPECT_NE(plan("SELECT payload FROM vesk_graph_nodes WHERE node_type = 'semantic' AND " +
                 std::string(agent_query) + " ORDER BY rowid")
                .find("USING INDEX idx_vesk_nodes_type_time (node_type=?)"),
            std::string::npos);
  EXPECT_NE(plan("SELECT to_id FROM vesk_graph_edges WHERE from_id = ?1 AND label = ?2")
                .find("sqlite_autoindex_vesk_graph_edges_1 (from_id=?)"),
            std::string::npos);
  EXPECT_NE(plan("DELETE FROM vesk_graph_nodes WHERE id = ?1")
                .find("sqlite_autoindex_vesk_graph_edges_1 (from_id=?)"),
            std::string::npos);

  // The older file loses them when this version opens it, its rows kept.
  ASSERT_TRUE(older.database().exec("PRAGMA user_version = 3"));
  const std::string rows_before = edges(older);
  auto reopened = open_file("older.db");
  EXPECT_EQ(indexes(reopened), indexes(ours));
  EXPECT_EQ(edges(reopened), rows_before);
  EXPECT_EQ(count(reopened, "SELECT COUNT(*) FROM vesk_graph_nodes"), 11);
}

TEST_F(GraphStoreTest, WritesKeepEdgesAndSearchRowsInStep) {
  auto store = open_store();
  VeskMemoryNode target = fact("agent-1", "target");
  ASSERT_TRUE(store.write_node(target));
  VeskMemoryNode source = fact("agent-1", "the deploy script failed", {"ops"});
  source.project_id = "  proj  ";
  source.edges.push_back({target.id, "RELATES_TO"});
  ASSERT_TRUE(store.write_node(source));
  ASSERT_TRUE(store.write_node(source));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts WHERE node_id = '" +
                             to_string(source.id) + "' AND project_id = 'proj'"),
            1);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_graph_nodes WHERE project_id = 'proj'"), 1);

  // Rewriting the target keeps the edge that points at it.
  ASSERT_TRUE(store.write_node(target));
  auto in = store.in_neighbors_by_label(target.id, "RELATES_TO");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->size(), 1u);
  EXPECT_EQ(in->front().id, source.id);
  EXPECT_EQ(in->front().project_id, "proj");
  auto out = store.out_neighbors_by_label(source.id, "RELATES_TO");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().id, target.id);
  EXPECT_TRUE(store.out_neighbors_by_label(source.id, "relates_to")->empty());

  // A blank owner gets no node search row; a failure always gets its failure row.
  VeskMemoryNode ownerless = failure("  ", "ownerless", 3);
  ASSERT_TRUE(store.write_node(ownerless));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts WHERE node_id = '" +
                             to_string(ownerless.id) + "'"),
            0);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_failures_fts WHERE node_id = '" +
                             to_string(ownerless.id) +
                             "' AND body = 'tool_runner:error shell   "
                             "ownerless'"),
            1);

  // A number no reader could take back is refused before anything is written.
  VeskMemoryNode broken = fact("agent-1", "nan");
  std::get<SemanticNode>(broken.node_type).confidence = std::nanf("");
  auto refused = store.write_node(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::InvalidNode);
  EXPECT_NE(refused.error().text().find("node_type.confidence"), std::string::npos);
  EXPECT_FALSE(*store.read_node(broken.id));

  // Checked edges name the missing end; plain edges to a missing node fail on the foreign key.
  const Uuid missing = new_uuid_v4();
  EXPECT_EQ(store.insert_graph_edge_checked(source.id, missing, "x").error(),
            StoreError::not_found("insert_graph_edge_checked: missing target node row " +
                                  to_string(missing)));
  auto unchecked = store.insert_edge(source.id, missing, "x");
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().kind, StoreErrorKind::Constraint) << unchecked.error().text();

  // Deleting a node takes its edges and search rows with it.
  ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes WHERE id = '" +
                                    to_string(source.id) + "'"));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_graph_edges"), 0);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts WHERE node_id = '" +
                             to_string(source.id) + "'"),
            0);
}

// A node's search rows are found by the node's rowid once written here; rows of another origin
// (an older file, a restore), under other rowids, are still replaced, never doubled.
TEST_F(GraphStoreTest, SearchRowsAreReplacedWhateverRowidTheyHold) {
  auto store = open_store();
  VeskMemoryNode filler = fact("agent-1", "filler");
  VeskMemoryNode node = failure("agent-1", "first words", 1);
  ASSERT_TRUE(store.write_node(filler));
  ASSERT_TRUE(store.write_node(node));
  const std::string id = to_string(node.id);
  const auto rows_of = [&](const std::string& table) {
    return count(store, "SELECT COUNT(*) FROM " + table + " WHERE node_id = '" + id + "'");
  };
  // The rows as an older writer left them: under rowids of their own, one of them the rowid
  // the node holds in the node table.
  for (const std::string table : {"vesk_nodes_fts", "vesk_failures_fts"}) {
    ASSERT_TRUE(store.database().exec("DELETE FROM " + table));
    ASSERT_TRUE(store.database().exec(
        "INSERT INTO " + table + "(rowid, node_id, body) VALUES (1000, '" + id +
        "', 'old words'), ((SELECT rowid FROM vesk_graph_nodes WHERE id = '" + id +
        "'), 'someone-else', 'other words')"));
  }
  for (const char* words : {"second words", "third words"}) {
    std::get<FailureNode>(node.node_type).message = words;
    ASSERT_TRUE(store.write_node(node));
    for (const std::string table : {"vesk_nodes_fts", "vesk_failures_fts"}) {
      EXPECT_EQ(rows_of(table), 1) << table << " " << words;
      EXPECT_EQ(count(store, "SELECT COUNT(*) FROM " + table + " WHERE node_id = 'someone-else'"),
                1);
    }
    EXPECT_EQ(count(store,
                    "SELECT COUNT(*) FROM vesk_failures_fts WHERE vesk_failures_fts MATCH "
                    "'\"" +
                        std::string(words).substr(0, std::string(words).find(' ')) +
                        "\"' AND node_id = '" + id + "'"),
              1);
  }
  // Once the other row is gone the node's rows take the node's rowid, and are still replaced.
  ASSERT_TRUE(store.database().exec("DELETE FROM vesk_nodes_fts WHERE node_id = 'someone-else'"));
  ASSERT_TRUE(store.write_node(node));
  ASSERT_TRUE(store.write_node(node));
  EXPECT_EQ(rows_of("vesk_nodes_fts"), 1);
  EXPECT_EQ(count(store,
                  "SELECT COUNT(*) FROM vesk_nodes_fts AS f JOIN vesk_graph_nodes AS n ON "
                  "n.rowid = f.rowid WHERE f.node_id = '" +
                      id + "' AND n.id = '" + id + "'"),
            1);
}

// The full-text rows a transaction's writes defer to its commit are the rows each write makes
// at once (and the node rows and export the same): whatever the order of the nodes written, nodes
// written twice, deleted, deleted and written again, losing their owner, searched for inside the
// transaction (both tables, or the failures' alone), or holding rows under another rowid.
TEST_F(GraphStoreTest, SearchRowsMadeAtTheCommitAreTheRowsEachWriteMakes) {
  struct Nodes {
    VeskMemoryNode a = fact("agent-1", "alpha words");
    VeskMemoryNode b = failure("agent-1", "bravo broke", 5);
    VeskMemoryNode c = fact("agent-1", "charlie words");
    VeskMemoryNode d = fact("agent-1", "delta words");
    VeskMemoryNode e = failure("agent-1", "echo broke", 6);
  };
  using Step = std::function<void(GraphMemoryStore&, Nodes&, std::vector<std::string>&)>;
  const auto write = [](VeskMemoryNode Nodes::*node, std::function<void(VeskMemoryNode&)> change) {
    return Step([node, change](GraphMemoryStore& store, Nodes& nodes, std::vector<std::string>&) {
      if (change) change(nodes.*node);
      ASSERT_TRUE(store.write_node(nodes.*node));
    });
  };
  const auto fact_text = [](std::string text) {
    return [text](VeskMemoryNode& node) { std::get<SemanticNode>(node.node_type).fact = text; };
  };
  const auto message = [](std::string text) {
    return [text](VeskMemoryNode& node) { std::get<FailureNode>(node.node_type).message = text; };
  };
  const auto remove = [](VeskMemoryNode Nodes::*node) {
    return Step([node](GraphMemoryStore& store, Nodes& nodes, std::vector<std::string>&) {
      ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes WHERE id = '" +
                                        to_string((nodes.*node).id) + "'"));
    });
  };
  const auto search = [](std::string words) {
    return Step([words](GraphMemoryStore& store, Nodes&, std::vector<std::string>& found) {
      auto nodes = search_nodes_fts(store, "agent-1", words, std::nullopt, 10);
      ASSERT_TRUE(nodes) << nodes.error().text();
      auto failures = search_failures_fts(store, "agent-1", words, 10);
      ASSERT_TRUE(failures) << failures.error().text();
      std::string line = words + ":";
      for (const auto* list : {&*nodes, &*failures})
        for (const auto& node : *list) line += " " + to_string(node.id);
      found.push_back(line);
    });
  };
  // A search of the failures' table alone, which leaves the nodes' rows deferred.
  const auto search_failures = [](std::string words) {
    return Step([words](GraphMemoryStore& store, Nodes&, std::vector<std::string>& found) {
      auto failures = search_failures_fts(store, "agent-1", words, 10);
      ASSERT_TRUE(failures) << failures.error().text();
      std::string line = words + ":";
      for (const auto& node : *failures) line += " " + to_string(node.id);
      found.push_back(line);
    });
  };
  // The rows of `a` as an older writer or a restore left them: under a rowid no node holds.
  const Step foreign_rows = [](GraphMemoryStore& store, Nodes& nodes, std::vector<std::string>&) {
    const std::string id = to_string(nodes.a.id);
    ASSERT_TRUE(store.database().exec("DELETE FROM vesk_nodes_fts WHERE node_id = '" + id + "'"));
    ASSERT_TRUE(store.database().exec(
        "INSERT INTO vesk_nodes_fts(rowid, node_id, agent_id, body) VALUES (900, '" + id +
        "', 'agent-1', 'old words')"));
  };
  // Other nodes' rows under the rowids `a` and `b` hold and under the one the next new node
  // takes, in both tables.
  const Step taken_rowids = [](GraphMemoryStore& store, Nodes& nodes, std::vector<std::string>&) {
    const auto rowid_of = [](const VeskMemoryNode& node) {
      return "(SELECT rowid FROM vesk_graph_nodes WHERE id = '" + to_string(node.id) + "')";
    };
    const std::string next = "(SELECT max(rowid) + 1 FROM vesk_graph_nodes)";
    // Their own rows moved out of the way first, under rowids no node holds.
    int moved = 900;
    for (const auto* node : {&nodes.a, &nodes.b}) {
      const std::string id = to_string(node->id);
      for (const std::string table : {"vesk_nodes_fts", "vesk_failures_fts"}) {
        ASSERT_TRUE(
            store.database().exec("DELETE FROM " + table + " WHERE node_id = '" + id + "'"));
      }
      ASSERT_TRUE(store.database().exec(
          "INSERT INTO vesk_nodes_fts(rowid, node_id, agent_id, body) VALUES (" +
          std::to_string(moved++) + ", '" + id + "', 'agent-1', 'old words')"));
    }
    ASSERT_TRUE(store.database().exec(
        "INSERT INTO vesk_failures_fts(rowid, node_id, body) VALUES (" + std::to_string(moved++) +
        ", '" + to_string(nodes.b.id) + "', 'old words')"));
    for (const std::string& rowid : {rowid_of(nodes.a), rowid_of(nodes.b), next}) {
      ASSERT_TRUE(store.database().exec(
          "INSERT INTO vesk_nodes_fts(rowid, node_id, agent_id, body) VALUES (" + rowid +
          ", 'someone-else', 'agent-1', 'other words')"));
      ASSERT_TRUE(
          store.database().exec("INSERT INTO vesk_failures_fts(rowid, node_id, body) VALUES (" +
                                rowid + ", 'someone-else', 'other words')"));
    }
  };
  const Step setup_all = [&](GraphMemoryStore& store, Nodes& nodes, std::vector<std::string>& f) {
    for (auto node : {&Nodes::a, &Nodes::b, &Nodes::c}) write(node, nullptr)(store, nodes, f);
  };
  struct Case {
    std::string name;
    std::vector<Step> before;  // written at once, outside the transaction
    std::vector<Step> inside;
  };
  const std::vector<Case> cases = {
      {"older nodes rewritten after new ones",
       {setup_all},
       {write(&Nodes::d, nullptr), write(&Nodes::e, nullptr),
        write(&Nodes::c, fact_text("charlie changed")),
        write(&Nodes::a, fact_text("alpha changed")),
        write(&Nodes::b, message("bravo broke again"))}},
      {"nodes written twice",
       {setup_all},
       {write(&Nodes::d, nullptr), write(&Nodes::a, fact_text("alpha once")),
        write(&Nodes::d, fact_text("delta again")), write(&Nodes::a, fact_text("alpha twice")),
        write(&Nodes::e, nullptr), write(&Nodes::e, message("echo again"))}},
      {"nodes deleted after their writes",
       {setup_all},
       {write(&Nodes::d, nullptr), write(&Nodes::a, fact_text("alpha changed")),
        write(&Nodes::e, nullptr), remove(&Nodes::d), remove(&Nodes::a), remove(&Nodes::e),
        write(&Nodes::c, fact_text("charlie changed"))}},
      {"a node deleted and written again",
       {setup_all},
       {write(&Nodes::a, fact_text("alpha changed")), remove(&Nodes::a), write(&Nodes::d, nullptr),
        write(&Nodes::a, fact_text("alpha back")), write(&Nodes::b, message("bravo changed")),
        remove(&Nodes::b), write(&Nodes::b, nullptr)}},
      {"nodes losing and finding their owner",
       {setup_all},
       {write(&Nodes::d, nullptr),
        write(&Nodes::a, [](VeskMemoryNode& node) { node.agent_id = "  "; }),
        write(&Nodes::b, [](VeskMemoryNode& node) { node.agent_id.clear(); }),
        write(&Nodes::e, [](VeskMemoryNode& node) { node.agent_id = " "; }),
        write(&Nodes::c, [](VeskMemoryNode& node) { node.agent_id.clear(); }),
        write(&Nodes::c, [](VeskMemoryNode& node) { node.agent_id = "agent-1"; })}},
      {"searches inside the transaction",
       {setup_all},
       {write(&Nodes::d, fact_text("zebra crossing")), search("zebra"),
        write(&Nodes::a, fact_text("zebra alpha")), search("zebra"),
        write(&Nodes::e, message("zebra broke")), write(&Nodes::d, fact_text("yak")),
        search("zebra"), search("yak")}},
      {"failure searches inside the transaction",
       {setup_all},
       {write(&Nodes::a, fact_text("zebra alpha")), write(&Nodes::e, message("zebra broke")),
        search_failures("zebra"), write(&Nodes::a, fact_text("zebra again")),
        write(&Nodes::b, message("zebra bravo")), write(&Nodes::d, fact_text("zebra delta")),
        search_failures("zebra"), write(&Nodes::e, message("yak broke")), remove(&Nodes::b),
        search_failures("zebra"), search("zebra"), write(&Nodes::c, fact_text("zebra charlie"))}},
      {"projects given, changed and taken away",
       {setup_all},
       {write(&Nodes::d, [](VeskMemoryNode& node) { node.project_id = " p1 "; }),
        write(&Nodes::a, [](VeskMemoryNode& node) { node.project_id = "p2"; }),
        write(&Nodes::d, [](VeskMemoryNode& node) { node.project_id.reset(); })}},
      {"rows under a rowid of their own",
       {setup_all, foreign_rows},
       {write(&Nodes::d, nullptr), write(&Nodes::a, fact_text("alpha changed")),
        write(&Nodes::a, fact_text("alpha twice"))}},
      {"only new nodes", {}, {write(&Nodes::a, nullptr), write(&Nodes::b, nullptr)}},
      {"rowids other nodes' rows hold",
       {setup_all, taken_rowids},
       {write(&Nodes::a, fact_text("alpha changed")), write(&Nodes::b, message("bravo again")),
        write(&Nodes::e, nullptr)}},
      {"rowids held, then freed inside",
       {setup_all, taken_rowids},
       {Step([](GraphMemoryStore& store, Nodes&, std::vector<std::string>&) {
          for (const char* table : {"vesk_nodes_fts", "vesk_failures_fts"}) {
            ASSERT_TRUE(store.database().exec(std::string("DELETE FROM ") + table +
                                              " WHERE node_id = 'someone-else'"));
          }
        }),
        write(&Nodes::b, message("bravo freed")), write(&Nodes::d, nullptr),
        write(&Nodes::c, fact_text("charlie freed"))}},
  };
  const auto search_rows = [](GraphMemoryStore& store) {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT f.rowid, f.node_id, quote(f.agent_id), quote(f.project_id), f.body, "
          "quote(n.rowid) FROM vesk_nodes_fts AS f LEFT JOIN vesk_graph_nodes AS n ON n.id = "
          "f.node_id ORDER BY f.rowid",
          "SELECT f.rowid, f.node_id, f.body, quote(n.rowid) FROM vesk_failures_fts AS f LEFT "
          "JOIN vesk_graph_nodes AS n ON n.id = f.node_id ORDER BY f.rowid",
          "SELECT rowid, id FROM vesk_graph_nodes ORDER BY rowid"}) {
      auto stmt = store.database().prepare(sql);
      EXPECT_TRUE(stmt);
      while (stmt && *stmt->step()) {
        std::string line;
        for (int i = 0; i < stmt->column_count(); ++i) line += stmt->column_text(i) + "|";
        out.push_back(line);
      }
      out.push_back("--");
    }
    return out;
  };
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Nodes start;
    struct Run {
      std::vector<std::string> rows, found;
    };
    const auto run = [&](bool deferred) {
      Run out;
      auto opened =
          open_graph_memory_store(home_.path() / ("case" + std::to_string(file++) + ".db"));
      EXPECT_TRUE(opened);
      if (!opened) return out;
      auto& store = *opened;
      Nodes nodes = start;
      for (const auto& step : c.before) step(store, nodes, out.found);
      EXPECT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
      if (deferred) store.defer_search_rows();
      for (const auto& step : c.inside) step(store, nodes, out.found);
      EXPECT_TRUE(store.commit());
      out.rows = search_rows(store);
      // The agent's export, its time set aside.
      auto snapshot = export_agent_graph(store, "agent-1");
      EXPECT_TRUE(snapshot) << (snapshot ? "" : snapshot.error().text());
      if (snapshot) {
        snapshot->exported_at.clear();
        std::ostringstream text;
        write_graph_snapshot_indented(*snapshot, text);
        out.rows.push_back(text.str());
      }
      for (const char* table : {"vesk_nodes_fts", "vesk_failures_fts"}) {
        auto check = store.database().prepare(std::string("INSERT INTO ") + table + "(" + table +
                                              ") VALUES ('integrity-check')");
        EXPECT_TRUE(check && check->run()) << table;
      }
      return out;
    };
    const Run at_once = run(false);
    const Run at_commit = run(true);
    EXPECT_EQ(at_commit.rows, at_once.rows);
    EXPECT_EQ(at_commit.found, at_once.found);
  }
}

// The nodes' index merges a level's segments once it holds 16 (24 at most): a file written by many
// commits (new nodes, rewrites and removals, so that merges meet deleted entries) answers every
// search as a file merging at 4 (16 at most), the defaults that files made before have, and as
// one whose merges also ran in steps between the commits (the writer's quiet moments); an older
// file takes the settings at its next open.
TEST_F(GraphStoreTest, ANodesIndexMergingSixteenSegmentsFindsWhatOneMergingFourFinds) {
  const auto open_file = [&](const std::string& name) {
    auto store = open_graph_memory_store(home_.path() / name);
    EXPECT_TRUE(store) << (store ? "" : store.error().text());
    return std::move(*store);
  };
  auto ours = open_file("ours.db");
  auto defaults = open_file("defaults.db");
  auto quiet = open_file("quiet.db");
  ASSERT_TRUE(defaults.database().exec(
      "INSERT INTO vesk_nodes_fts(vesk_nodes_fts, rank) VALUES('automerge', 4); INSERT INTO "
      "vesk_nodes_fts(vesk_nodes_fts, rank) VALUES('crisismerge', 16)"));
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta",  "echo", "fox",
                                          "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  std::uint32_t next = 7;
  const auto word = [&] {
    next = next * 1'103'515'245u + 12'345u;
    return words[(next >> 16) % words.size()];
  };
  std::vector<VeskMemoryNode> written;
  for (int commit = 0; commit < 300; ++commit) {
    // Nodes of the same time too, so that the searches' order among them is compared.
    std::vector<VeskMemoryNode> nodes;
    for (int n = 0; n < 3; ++n) {
      nodes.push_back(episode("agent-1", 1'700'000'000 + commit / 10));
      std::get<EpisodicNode>(nodes.back().node_type).user_message =
          word() + " " + word() + " n" + std::to_string(commit);
      if (n == 0) nodes.back().project_id = commit % 2 ? "odd" : "even";
    }
    // An earlier node rewritten with other words, as a recounted fact is.
    if (!written.empty()) {
      VeskMemoryNode again = written[(commit * 7) % written.size()];
      std::get<EpisodicNode>(again.node_type).user_message =
          word() + " again " + std::to_string(commit);
      nodes.push_back(std::move(again));
    }
    for (auto* store : {&ours, &defaults, &quiet}) {
      ASSERT_TRUE(store->database().exec("BEGIN IMMEDIATE"));
      store->defer_search_rows();
      for (const auto& node : nodes) ASSERT_TRUE(store->write_node(node));
      if (commit % 9 == 8) {
        ASSERT_TRUE(store->database().exec("DELETE FROM vesk_graph_nodes WHERE id = '" +
                                           to_string(written[commit % written.size()].id) + "'"));
      }
      ASSERT_TRUE(store->commit());
    }
    // Steps of a few pages, so that merges stop half-way and the next commits go on with them.
    for (int step = 0; commit % 7 == 6 && step < (commit % 5) + 1; ++step) {
      auto merged = quiet.merge_search_index(2);
      ASSERT_TRUE(merged) << merged.error().text();
      if (!*merged) break;
    }
    for (auto& node : nodes) written.push_back(std::move(node));
  }
  for (auto* store : {&ours, &defaults, &quiet}) {
    auto check = store->database().prepare(
        "INSERT INTO vesk_nodes_fts(vesk_nodes_fts) VALUES ('integrity-check')");
    EXPECT_TRUE(check && check->run());
  }
  const std::string segments = "SELECT COUNT(DISTINCT segid) FROM vesk_nodes_fts_idx";
  EXPECT_LT(count(quiet, segments), count(ours, segments));
  const auto found = [](GraphMemoryStore& store, const std::string& query,
                        std::optional<std::string_view> project) {
    auto nodes = search_nodes_fts(store, "agent-1", query, project, 200);
    EXPECT_TRUE(nodes) << nodes.error().text();
    std::string ids;
    for (const auto& node : nodes.value_or(std::vector<VeskMemoryNode>{}))
      ids += to_string(node.id) + " ";
    return ids;
  };
  std::vector<std::string> queries = {"al", "again", "n29", "n1", "hotel india", "zulu"};
  queries.insert(queries.end(), words.begin(), words.end());
  for (const auto& query : queries) {
    for (const std::optional<std::string_view> project :
         {std::optional<std::string_view>(), std::optional<std::string_view>("odd")}) {
      const std::string ids = found(ours, query, project);
      EXPECT_EQ(ids, found(defaults, query, project)) << query << " " << project.value_or("-");
      EXPECT_EQ(ids, found(quiet, query, project)) << query << " " << project.value_or("-");
      if (query != "zulu") {
        EXPECT_FALSE(ids.empty()) << query;
      }
    }
  }
  const auto merging = [&](GraphMemoryStore& store) {
    auto stmt = store.database().prepare(
        "SELECT group_concat(k || '=' || v, ' ') FROM (SELECT k, v FROM vesk_nodes_fts_config "
        "WHERE k IN ('automerge', 'crisismerge') ORDER BY k)");
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    return row && *row ? stmt->column_text(0) : std::string();
  };
  EXPECT_EQ(merging(ours), "automerge=16 crisismerge=24");
  // A file the version before brought up to date, without the settings.
  ASSERT_TRUE(
      defaults.database().exec("DELETE FROM vesk_nodes_fts_config WHERE k IN "
                               "('automerge', 'crisismerge')"));
  ASSERT_TRUE(defaults.database().exec("PRAGMA user_version = 2"));
  auto reopened = open_file("defaults.db");
  EXPECT_EQ(merging(reopened), "automerge=16 crisismerge=24");
}

// A merge step of the nodes' index: refused inside an open transaction (which it leaves open),
// nothing to do below 4 segments a level; over six commits' segments, steps of one page go on
// until the level is one segment, each step committed, the searches and the check as before.
TEST_F(GraphStoreTest, MergeStepsOfTheNodesIndexRunUntilNoLevelHasFourSegments) {
  auto store = open_store();
  const auto segments = [&] {
    return count(store, "SELECT COUNT(DISTINCT segid) FROM vesk_nodes_fts_idx");
  };
  const auto found = [&] {
    auto nodes = search_nodes_fts(store, "agent-1", "episodic", std::nullopt, 50);
    EXPECT_TRUE(nodes) << nodes.error().text();
    std::string ids;
    for (const auto& node : nodes.value_or(std::vector<VeskMemoryNode>{}))
      ids += to_string(node.id) + " ";
    return ids;
  };
  const auto commit_episodes = [&](int commits) {
    for (int commit = 0; commit < commits; ++commit) {
      ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
      store.defer_search_rows();
      for (int n = 0; n < 2; ++n) ASSERT_TRUE(store.write_node(episode("agent-1", 1'700'000'000)));
      ASSERT_TRUE(store.commit());
    }
  };
  commit_episodes(3);
  auto none = store.merge_search_index(1);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none) << "three segments";
  commit_episodes(3);
  ASSERT_EQ(segments(), 6);
  const std::string before = found();
  EXPECT_EQ(std::count(before.begin(), before.end(), ' '), 12);

  ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
  EXPECT_FALSE(store.merge_search_index(1));
  EXPECT_TRUE(store.database().in_transaction());
  ASSERT_TRUE(store.database().exec("ROLLBACK"));
  EXPECT_EQ(segments(), 6);

  int steps = 0;
  while (steps < 100) {
    auto merged = store.merge_search_index(1);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_FALSE(store.database().in_transaction());
    if (!*merged) break;
    ++steps;
  }
  EXPECT_GE(steps, 1);
  EXPECT_LT(steps, 100);
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(found(), before);
  auto check = store.database().prepare(
      "INSERT INTO vesk_nodes_fts(vesk_nodes_fts) VALUES ('integrity-check')");
  EXPECT_TRUE(check && check->run());
}

// Deferred rows of a transaction rolled back are never made; the writes after it make theirs.
TEST_F(GraphStoreTest, DeferredSearchRowsGoWithARolledBackTransaction) {
  auto store = open_store();
  VeskMemoryNode kept = fact("agent-1", "kept words");
  ASSERT_TRUE(store.write_node(kept));
  ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
  store.defer_search_rows();
  VeskMemoryNode lost = fact("agent-1", "lost words");
  ASSERT_TRUE(store.write_node(lost));
  std::get<SemanticNode>(kept.node_type).fact = "changed words";
  ASSERT_TRUE(store.write_node(kept));
  store.drop_deferred_search_rows();
  ASSERT_TRUE(store.database().exec("ROLLBACK"));
  VeskMemoryNode later = fact("agent-1", "later words");
  ASSERT_TRUE(store.write_node(later));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts"), 2);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts WHERE body LIKE '%kept words%'"), 1);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts WHERE body LIKE '%later words%'"), 1);
  // A transaction SQLite ended on its own: the rows deferred in it go, the next write stands
  // alone.
  ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
  store.defer_search_rows();
  ASSERT_TRUE(store.write_node(lost));
  ASSERT_TRUE(store.database().exec("ROLLBACK"));
  VeskMemoryNode alone = fact("agent-1", "alone words");
  ASSERT_TRUE(store.write_node(alone));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts WHERE body LIKE '%alone words%'"), 1);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts WHERE body LIKE '%lost words%'"), 0);
  EXPECT_TRUE(store.commit().has_value() == false);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts"), 3);
}

TEST_F(GraphStoreTest, SearchTakesWordsNeverSyntax) {
  auto store = open_store();
  ASSERT_TRUE(store.write_node(failure("agent-1", "disk full while writing logs", 10)));
  ASSERT_TRUE(store.write_node(failure("agent-1", "disk quota exceeded", 20)));
  ASSERT_TRUE(store.write_node(failure("agent-2", "disk full elsewhere", 30)));
  VeskMemoryNode scoped = fact("agent-1", "deploy notes");
  scoped.project_id = "alpha";
  ASSERT_TRUE(store.write_node(scoped));
  VeskMemoryNode other = fact("agent-1", "deploy notes");
  other.project_id = "beta";
  ASSERT_TRUE(store.write_node(other));
  ASSERT_TRUE(store.write_node(fact("agent-1", "deploy everywhere")));

  std::string long_payload;
  for (int i = 0; i < 400'001; ++i) long_payload += "\u00e9";
  EXPECT_EQ(fts_body_from_payload(long_payload), long_payload.substr(0, 800'000));
  EXPECT_EQ(build_fts_match_query("disk  full!"), R"("disk"* AND "full!"*)");
  EXPECT_EQ(build_fts_match_query("say \"a\x07"
                                  "b c\""),
            R"("say"* AND "ab"* AND "c"*)");
  // Only the full-text engine's own errors find nothing; a storage error is reported.
  for (const auto& [error, engine] :
       std::vector<std::pair<std::string, bool>>{{"fts5: syntax error near \"*\"", true},
                                                 {"unknown special query: fts5x", true},
                                                 {"SYNTAX error", true},
                                                 {"database is locked", false},
                                                 {"no such table: vesk_failures_fts", false}}) {
    EXPECT_EQ(fts_failure_is_syntax_error(error), engine) << error;
  }
  auto newest = search_failures_fts(store, "agent-1", "disk", 10);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ(std::get<FailureNode>(newest->front().node_type).message, "disk quota exceeded");
  EXPECT_EQ(search_failures_fts(store, "agent-1", "disk full", 0)->size(), 1u);
  // Operators, quotes, parentheses and columns typed by a user are words or separators.
  for (const auto* text : {"disk OR NOT (", "\"disk", "body: disk*", "NEAR(disk full)", "disk AND",
                           "' ; DROP TABLE vesk_graph_nodes; --"}) {
    SCOPED_TRACE(text);
    auto failures = search_failures_fts(store, "agent-1", text, 10);
    ASSERT_TRUE(failures) << failures.error().text();
    auto nodes = search_nodes_fts(store, "agent-1", text, std::nullopt, 10);
    ASSERT_TRUE(nodes) << nodes.error().text();
  }
  EXPECT_TRUE(search_failures_fts(store, " ", "disk", 10)->empty());
  EXPECT_TRUE(search_failures_fts(store, "agent-1", " \" \" ", 10)->empty());
  // A project filter keeps the project's nodes and those without a project.
  auto alpha = search_nodes_fts(store, "agent-1", "deploy", std::string_view(" alpha "), 10);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->size(), 2u);
  EXPECT_EQ(search_nodes_fts(store, "agent-1", "deploy", std::nullopt, 10)->size(), 3u);
}

// The failure search answers without the full-text statement when the graph holds no failure
// node; at every step it must give what that statement gives.
TEST_F(GraphStoreTest, AFailureSearchFindsWhatItsFullTextStatementFinds) {
  auto store = open_store();
  const auto statement_ids = [&](std::string_view agent, std::string_view words) {
    auto stmt = store.database().prepare(
        "SELECT n.id FROM vesk_failures_fts AS f INNER JOIN vesk_graph_nodes AS n ON n.id = "
        "f.node_id WHERE n.node_type = 'failure' AND json_extract(n.payload, '$.agent_id') = ?1 "
        "AND f.body MATCH ?2 ORDER BY n.timestamp DESC LIMIT 10");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_text(1, agent));
    EXPECT_TRUE(stmt->bind_text(2, build_fts_match_query(words)));
    std::vector<std::string> ids;
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      ids.push_back(stmt->column_text(0));
    }
    return ids;
  };
  const auto search_ids = [&](std::string_view agent, std::string_view words) {
    auto found = search_failures_fts(store, agent, words, 10);
    EXPECT_TRUE(found) << found.error().text();
    std::vector<std::string> ids;
    if (found) {
      for (const auto& node : *found) ids.push_back(to_string(node.id));
    }
    return ids;
  };
  const VeskMemoryNode mine = failure("agent-1", "disk full while writing logs", 10);
  const VeskMemoryNode fact_node = fact("agent-1", "the disk is small");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t found;
  };
  const Step steps[] = {
      {"an empty graph", [] {}, 0},
      {"facts with the words", [&] { ASSERT_TRUE(store.write_node(fact_node)); }, 0},
      {"another agent's failure",
       [&] { ASSERT_TRUE(store.write_node(failure("agent-2", "disk full", 20))); }, 0},
      {"the agent's failures",
       [&] {
         ASSERT_TRUE(store.write_node(mine));
         ASSERT_TRUE(store.write_node(failure("agent-1", "disk quota exceeded", 30)));
       },
       2},
      {"failures gone",
       [&] {
         ASSERT_TRUE(
             store.database().exec("DELETE FROM vesk_graph_nodes WHERE node_type = "
                                   "'failure'"));
       },
       0},
      {"a search row left for a fact",
       [&] {
         ASSERT_TRUE(
             store.database().exec("INSERT INTO vesk_failures_fts (node_id, body) VALUES ('" +
                                   to_string(fact_node.id) + "', 'disk full')"));
       },
       0},
      {"a failure without its search row",
       [&] {
         ASSERT_TRUE(store.write_node(mine));
         ASSERT_TRUE(store.database().exec("DELETE FROM vesk_failures_fts WHERE node_id = '" +
                                           to_string(mine.id) + "'"));
       },
       0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (const char* words : {"disk", "full", "nothing"}) {
      SCOPED_TRACE(words);
      const auto ids = search_ids("agent-1", words);
      EXPECT_EQ(ids, statement_ids("agent-1", words));
      if (std::string_view(words) == "disk") {
        EXPECT_EQ(ids.size(), step.found);
      }
    }
    EXPECT_EQ(search_ids("agent-2", "disk"), statement_ids("agent-2", "disk"));
  }
}

// The look for failure nodes keeps an answer of none until something may have added one: after
// each change below, asked twice, it answers what a look at the kind's index on another
// connection answers, outside a transaction and inside one the store is told of.
TEST_F(GraphStoreTest, TheLookForFailuresFollowsEveryChangeThatMayAddOne) {
  auto store = open_store();
  auto other = open_store();
  const auto raw_failure = [&](GraphMemoryStore& on) {
    run_sql(on, "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('" +
                    to_string(new_uuid_v4()) + "', 'failure', '{}', 1)");
  };
  const auto delete_failures = [&](GraphMemoryStore& on) {
    run_sql(on, "DELETE FROM vesk_graph_nodes WHERE node_type = 'failure'");
  };
  const std::vector<ChangeStep> steps = {
      {"an empty graph", [] {}},
      {"a fact and an episode",
       [&] {
         ASSERT_TRUE(store.write_node(fact("agent-1", "disk full")));
         ASSERT_TRUE(store.write_new_node(episode("agent-1", 10)));
       }},
      {"a failure written by the store",
       [&] { ASSERT_TRUE(store.write_new_node(failure("agent-1", "disk full", 20))); }},
      {"failures deleted on the store's connection", [&] { delete_failures(store); }},
      {"a failure rewritten by the store",
       [&] {
         auto node = failure("agent-1", "disk full", 30);
         ASSERT_TRUE(store.write_node(node));
         delete_failures(store);
         ASSERT_TRUE(store.write_node(node));
       }},
      {"failures deleted by another connection", [&] { delete_failures(other); }},
      {"a failure inserted on the store's connection", [&] { raw_failure(store); }},
      {"failures deleted again", [&] { delete_failures(store); }},
      {"a failure written by another connection",
       [&] { ASSERT_TRUE(other.write_node(failure("agent-1", "disk full", 40))); }},
      {"failures deleted once more", [&] { delete_failures(other); }},
      {"a fact turned into a failure by the store",
       [&] {
         auto node = fact("agent-1", "was a fact");
         ASSERT_TRUE(store.write_node(node));
         auto turned = failure("agent-1", "now a failure", 50);
         turned.id = node.id;
         ASSERT_TRUE(store.write_node(turned));
       }},
      {"the last failures deleted", [&] { delete_failures(store); }},
      {"a transaction begun",
       [&] {
         run_sql(store, "BEGIN IMMEDIATE");
         store.keep_reads_in_transaction();
       }},
      {"a failure written inside it",
       [&] { ASSERT_TRUE(store.write_new_node(failure("agent-1", "disk full", 60))); }},
      {"the transaction rolled back",
       [&] {
         run_sql(store, "ROLLBACK");
         store.rolled_back();
         run_sql(store, "BEGIN IMMEDIATE");
         store.keep_reads_in_transaction();
       }},
      {"a failure inserted inside the transaction on the store's connection",
       [&] { raw_failure(store); }},
      {"the transaction committed", [&] { ASSERT_TRUE(store.commit()); }},
      {"failures deleted after it", [&] { delete_failures(store); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const bool in_transaction = store.database().in_transaction();
    // The store's own uncommitted rows are seen on its connection only.
    auto& looker = in_transaction ? store : other;
    const bool held = count(looker,
                            "SELECT count(*) FROM vesk_graph_nodes WHERE node_type = "
                            "'failure'") > 0;
    for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(graph_may_hold_failures(store), held) << ask;
  }
}

// A kind's read answered from the last one stays the read of its rows: after each change below,
// reads of episodes and procedures over windows that grow and shrink, with two limits, answer
// what a plain read on the same connection answers, outside a transaction and inside one the
// store is told of.
TEST_F(GraphStoreTest, AKindsReadFollowsEveryChangeOfItsRows) {
  auto store = open_store();
  auto other = open_store();
  const auto procedure = [](std::string name) {
    auto node = new_procedural_node(std::move(name), {"shell"}, 0.5f);
    node.agent_id = "agent-1";
    return node;
  };
  auto build = procedure("build");
  const auto turned = fact("agent-1", "was a fact");
  const auto disk = fact("agent-1", "disk full");
  auto first = episode("agent-1", 100);
  auto second = episode("agent-1", 200);
  auto third = episode("agent-1", 300);
  // A rewrite of an episode through the store, kept parsed, at the time `at`.
  const auto rewrite = [&](VeskMemoryNode& node, std::int64_t at) {
    std::get<EpisodicNode>(node.node_type).timestamp = at;
    ASSERT_TRUE(store.write_node_keeping_parsed(node));
  };
  struct Read {
    const char* kind;
    std::int64_t since;
    std::int64_t limit;
  };
  // A read the change makes before it, asked first after it as well.
  std::optional<Read> before;
  const auto read_before = [&](Read read) {
    before = read;
    ASSERT_TRUE(store.shared_nodes_by_type_since(read.kind, read.since, read.limit));
  };
  // A new episode written by the store at `at`, the time of the `nth` newest or one past it.
  const auto time_of = [&](std::size_t nth) {
    const auto rows = store.query_nodes_by_type_since("episode", 0, 500);
    return rows && nth < rows->size() ? std::get<EpisodicNode>((*rows)[nth].node_type).timestamp
                                      : std::int64_t{0};
  };
  const auto add = [&](std::int64_t at) {
    ASSERT_TRUE(store.write_new_node(episode("agent-1", at)));
  };
  const std::vector<ChangeStep> steps = {
      {"an empty graph", [] {}},
      {"episodes and a procedure written by the store",
       [&] {
         for (const auto* node : {&first, &second, &third}) {
           ASSERT_TRUE(store.write_new_node(*node));
         }
         ASSERT_TRUE(store.write_node(build));
       }},
      {"a fact written by the store", [&] { ASSERT_TRUE(store.write_node(disk)); }},
      {"the fact counted twice by the store",
       [&] {
         for (std::uint64_t at : {1, 2}) ASSERT_TRUE(store.count_fact_reference(disk.id, at));
       }},
      {"the procedure rewritten by the store",
       [&] {
         std::get<ProceduralNode>(build.node_type).success_count = 3;
         ASSERT_TRUE(store.write_node(build));
       }},
      {"an episode rewritten at its time by the store",
       [&] {
         std::get<EpisodicNode>(second.node_type).flagged = true;
         rewrite(second, 200);
       }},
      {"an episode moved to the front by the store", [&] { rewrite(second, 500); }},
      {"an episode moved to another's time by the store", [&] { rewrite(first, 500); }},
      {"a third episode moved to that time by the store", [&] { rewrite(third, 500); }},
      {"an episode moved back by the store", [&] { rewrite(second, 50); }},
      {"the episodes of a window read, then one moved out of it by the store",
       [&] {
         read_before({"episode", 250, 500});
         rewrite(third, 240);
       }},
      {"the newest two episodes read, then the newest moved back by the store",
       [&] {
         read_before({"episode", 0, 2});
         rewrite(first, 10);
       }},
      {"the newest two episodes read, then the third moved to the front by the store",
       [&] {
         read_before({"episode", 0, 2});
         rewrite(third, 600);
       }},
      {"the newest episode read, then one written by the store at its time",
       [&] {
         read_before({"episode", 0, 1});
         add(time_of(0));
       }},
      {"the newest episode read, then a newer one written by the store",
       [&] {
         read_before({"episode", 0, 1});
         add(time_of(0) + 100);
       }},
      {"the newest episode read, then one of its time written by the store's upsert",
       [&] {
         read_before({"episode", 0, 1});
         ASSERT_TRUE(store.write_node(episode("agent-1", time_of(0))));
       }},
      {"the newest three episodes read, then one written by the store at the third's time",
       [&] {
         read_before({"episode", 0, 3});
         add(time_of(2));
       }},
      {"the newest two episodes read, then an older one written by the store",
       [&] {
         read_before({"episode", 0, 2});
         add(1);
       }},
      {"the newest three episodes read, then three written by the store at one new time",
       [&] {
         read_before({"episode", 0, 3});
         const auto at = time_of(0) + 10;
         for (int i = 0; i < 3; ++i) add(at);
       }},
      {"the episodes of a window read, then one written by the store before it",
       [&] {
         read_before({"episode", 250, 500});
         add(240);
       }},
      {"the episodes of a window read, then one written by the store into it",
       [&] {
         read_before({"episode", 250, 500});
         add(260);
       }},
      {"the episodes read, then enough written by the store into the window not to keep them",
       [&] {
         read_before({"episode", 0, 500});
         for (int i = 0; i < 16; ++i) add(time_of(0));
       }},
      {"an episode's time changed on the store's connection",
       [&] {
         run_sql(store,
                 "UPDATE vesk_graph_nodes SET timestamp = 150 WHERE node_type = 'episode' AND "
                 "timestamp = 600");
       }},
      {"an episode written by another connection",
       [&] { ASSERT_TRUE(other.write_node(episode("agent-1", 250))); }},
      {"the procedures deleted by another connection",
       [&] { run_sql(other, "DELETE FROM vesk_graph_nodes WHERE node_type = 'procedural'"); }},
      {"a fact turned into a procedure by the store",
       [&] {
         ASSERT_TRUE(store.write_node(turned));
         auto node = procedure("now a procedure");
         node.id = turned.id;
         ASSERT_TRUE(store.write_node(node));
       }},
      {"the procedure turned back into a fact by the store",
       [&] { ASSERT_TRUE(store.write_node(turned)); }},
      {"a transaction begun",
       [&] {
         run_sql(store, "BEGIN IMMEDIATE");
         store.keep_reads_in_transaction();
       }},
      {"an episode and a procedure written inside it",
       [&] {
         ASSERT_TRUE(store.write_new_node(episode("agent-1", 400)));
         ASSERT_TRUE(store.write_node(procedure("inside")));
       }},
      {"the transaction rolled back",
       [&] {
         run_sql(store, "ROLLBACK");
         store.rolled_back();
         run_sql(store, "BEGIN IMMEDIATE");
         store.keep_reads_in_transaction();
       }},
      {"a procedure written inside the next one",
       [&] { ASSERT_TRUE(store.write_node(procedure("deploy"))); }},
      {"the transaction committed", [&] { ASSERT_TRUE(store.commit()); }},
      {"the fact forgotten through the store",
       [&] {
         auto forgotten = forget_fact(store, "agent-1", "disk full");
         ASSERT_TRUE(forgotten && *forgotten == 1);
       }},
      {"the procedures deleted by id through the store",
       [&] {
         const auto procedures = store.query_nodes_by_type("procedural");
         ASSERT_TRUE(procedures);
         std::vector<std::string> ids;
         for (const auto& node : *procedures) ids.push_back(to_string(node.id));
         ASSERT_EQ(delete_graph_nodes(store, ids), ids.size());
       }},
      {"a copy of the graph taken, then a procedure written by the store",
       [&] {
         ASSERT_TRUE(copy_graph_file(db_path(), home_.path() / "copy.db"));
         ASSERT_TRUE(store.write_node(procedure("after the copy")));
       }},
      {"the graph restored from the copy through the store",
       [&] { ASSERT_TRUE(restore_graph_from(store, home_.path() / "copy.db")); }},
      {"the graph cleared through the store", [&] { ASSERT_TRUE(clear_graph(store)); }},
      {"episodes and a procedure written by the store again",
       [&] {
         for (std::int64_t at : {100, 200}) add(at);
         ASSERT_TRUE(store.write_node(procedure("again")));
       }},
      {"the episodes deleted on the store's connection",
       [&] { run_sql(store, "DELETE FROM vesk_graph_nodes WHERE node_type = 'episode'"); }},
  };
  const std::int64_t later = velmiros::base::now_unix_seconds() + 3600;
  const std::vector<Read> reads = {
      {"episode", 0, 500},    {"episode", 0, 1},          {"episode", 0, 500},
      {"episode", 150, 500},  {"episode", 250, 500},      {"episode", 250, 2},
      {"episode", 100, 2},    {"episode", 0, 500},        {"procedural", 0, 500},
      {"procedural", 0, 500}, {"procedural", later, 500}, {"procedural", 0, 500},
      {"semantic", 0, 500},   {"semantic", 0, 500},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    before.reset();
    step.change();
    auto asked = reads;
    if (before) asked.insert(asked.begin(), *before);
    for (const auto& read : asked) {
      SCOPED_TRACE(std::string(read.kind) + " since " + std::to_string(read.since) + " limit " +
                   std::to_string(read.limit));
      const auto want = store.query_nodes_by_type_since(read.kind, read.since, read.limit);
      ASSERT_TRUE(want) << want.error().text();
      const auto got = store.shared_nodes_by_type_since(read.kind, read.since, read.limit);
      ASSERT_TRUE(got) << got.error().text();
      std::vector<VeskMemoryNode> nodes;
      for (const auto& node : *got) nodes.push_back(*node);
      EXPECT_EQ(nodes, *want);
      if (std::string_view(read.kind) != "episode") continue;
      // The recent episodes' read gives the same answer.
      const auto recent = store.shared_recent_episodes_since(read.since, read.limit);
      ASSERT_TRUE(recent) << recent.error().text();
      nodes.clear();
      for (const auto& node : *recent) nodes.push_back(*node);
      EXPECT_EQ(nodes, *want);
    }
  }
}

TEST_F(GraphStoreTest, ReadsByKindTimeAgentAndTag) {
  auto store = open_store();
  for (std::int64_t t : {100, 200, 300}) ASSERT_TRUE(store.write_node(episode("agent-1", t)));
  ASSERT_TRUE(store.write_node(episode("agent-2", 400)));
  auto since = store.query_nodes_by_type_since("episode", 200, 2);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ(std::get<EpisodicNode>(since->front().node_type).timestamp, 400);
  EXPECT_EQ(store.recent_episodes_since(300, 10)->size(), 2u);
  AgentGraphQuery view("agent-1", store);
  auto recent = view.query_recent_episodes(5);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ(std::get<EpisodicNode>(recent->front().node_type).timestamp, 300);

  VeskMemoryNode state;
  state.id = new_uuid_v4();
  state.node_type = RuntimeStateNode{"agent-1", 12, 10, std::nullopt, 50};
  ASSERT_TRUE(store.write_node(state));
  state.id = new_uuid_v4();
  std::get<RuntimeStateNode>(state.node_type) = RuntimeStateNode{"agent-1", 13, 10, "\"p\"", 60};
  ASSERT_TRUE(store.write_node(state));
  EXPECT_EQ(store.load_runtime_state("agent-1")->value().turn_count, 13u);
  EXPECT_FALSE(*store.load_runtime_state(""));

  VeskMemoryNode active = new_procedural_node("p", {"a"}, 0.5f);
  active.agent_id = "agent-1";
  VeskMemoryNode retired = new_procedural_node("q", {"a"}, 0.5f);
  retired.agent_id = "agent-1";
  std::get<ProceduralNode>(retired.node_type).retired = true;
  ASSERT_TRUE(store.write_node(active));
  ASSERT_TRUE(store.write_node(retired));
  auto procedures = view.query_active_procedurals();
  ASSERT_TRUE(procedures);
  ASSERT_EQ(procedures->size(), 1u);
  EXPECT_EQ(procedures->front().id, active.id);

  ASSERT_TRUE(store.write_node(fact("agent-1", "wizard", {"mcp:vesk:wizard_state"})));
  ASSERT_TRUE(store.write_node(fact("", "ownerless")));
  EXPECT_EQ(view.query_semantics()->size(), 1u);
  EXPECT_EQ(AgentGraphQuery("", store).query_semantics()->size(), 1u);
  EXPECT_TRUE(view.latest_semantic_by_tag("mcp:vesk:wizard_state")->has_value());
  EXPECT_FALSE(view.latest_semantic_by_tag("MCP:vesk:wizard_state")->has_value());

  // One payload that no longer reads fails the whole list with the reader's place.
  ASSERT_TRUE(store.database().exec(
      "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('x', 'episode', "
      "'{\"id\":', 500)"));
  auto broken = store.recent_episodes_since(0, 10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, StoreErrorKind::InvalidRow);
  EXPECT_NE(broken.error().text().find(" at line 1 column"), std::string::npos);
}

// A write that finds the file taken by another connection past the busy time-out fails as busy
// with SQLite's own text, and a merge of the index asked for inside a transaction is refused as
// a conflict: the kinds the callers tell a retry from a fault by.
TEST_F(GraphStoreTest, ATakenFileFailsAsBusyAndAMergeInsideATransactionAsAConflict) {
  GraphMemoryStore store = open_store();
  ASSERT_TRUE(store.database().set_pragma("busy_timeout", "0"));
  auto other = velmiros::base::Database::open(db_path());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE;"));
  auto taken = store.write_node(fact("agent-1", "waits for the other writer"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), StoreError::busy("database is locked"));
  ASSERT_TRUE(other->exec("ROLLBACK;"));
  ASSERT_TRUE(store.write_node(fact("agent-1", "written once the file is free")));

  ASSERT_TRUE(store.database().exec("BEGIN;"));
  EXPECT_EQ(store.merge_search_index(4).error(), StoreError::conflict("a transaction is open"));
  ASSERT_TRUE(store.database().exec("ROLLBACK;"));
  EXPECT_TRUE(store.merge_search_index(4));
}

// The newest fact of several tags read at once answers, tag by tag, what each tag's own read
// answers: ties of time, other agents' and ownerless facts, a tag twice in a fact or in the
// list, a newest fact that no longer reads.
TEST_F(GraphStoreTest, FactsOfSeveralTagsReadAtOnceAnswerAsEachTagsOwnRead) {
  auto store = open_store();
  struct Written {
    std::string agent;
    std::vector<std::string> tags;
    std::int64_t time;
  };
  const std::vector<Written> facts = {
      {"agent-1", {"t1", "t2"}, 100},
      {"agent-1", {"t1"}, 200},
      {"agent-2", {"t1", "t3"}, 300},
      {"agent-1", {"t3", "t3"}, 50},
      {"", {"t2"}, 400},
      {"agent-1", {"t2"}, 100},
      {"agent-1", {"t5"}, 100},
      {"agent-1", {"T1", "t1 "}, 900},
  };
  for (std::size_t i = 0; i < facts.size(); ++i) {
    auto node = fact(facts[i].agent, "fact " + std::to_string(i), facts[i].tags);
    ASSERT_TRUE(store.write_node(node));
    ASSERT_TRUE(store.database().exec(
        "UPDATE vesk_graph_nodes SET timestamp = " + std::to_string(facts[i].time) +
        " WHERE id = '" + to_string(node.id) + "'"));
  }
  // The newest fact of t5 is JSON but no node.
  ASSERT_TRUE(store.database().exec(
      "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('z', 'semantic', "
      "'{\"agent_id\":\"agent-1\",\"node_type\":{\"tags\":[\"t5\"]}}', 800)"));
  const std::vector<std::vector<std::string_view>> asked = {
      {"t1", "t2", "t3"}, {"t3", "t1"}, {"t5", "t1"}, {"none"}, {"t2", "t2"}, {}, {"T1"}};
  auto same = [&](std::string_view step) {
    for (const char* agent : {"agent-1", "agent-2", ""}) {
      AgentGraphQuery view(agent, store);
      for (const auto& tags : asked) {
        auto together = view.latest_semantic_by_tags(tags);
        ASSERT_EQ(together.size(), tags.size());
        for (std::size_t i = 0; i < tags.size(); ++i) {
          auto alone = view.latest_semantic_by_tag(tags[i]);
          const auto& got = together[i];
          ASSERT_EQ(got.has_value(), alone.has_value()) << step << " " << agent << " " << tags[i];
          if (alone) {
            EXPECT_EQ(*got, *alone) << step << " " << agent << " " << tags[i];
          } else {
            EXPECT_EQ(got.error(), alone.error()) << step << " " << agent << " " << tags[i];
          }
        }
      }
    }
  };
  same("facts");
  ASSERT_TRUE(store.database().exec(
      "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('y', 'semantic', "
      "'{\"agent_id\":', 10)"));
  same("a payload that is no JSON");
}

// Recall's reads reuse the nodes a store parsed before; after writes through that store and
// through another connection, after a delete, past the bounds of what is kept and on a payload
// that no longer reads, they answer what a connection of their own answers.
TEST_F(GraphStoreTest, ReusedParsedNodesReadAsAFreshConnectionReads) {
  auto kept = open_store();
  auto other = open_store();
  std::vector<std::shared_ptr<const VeskMemoryNode>> earlier_shared;
  std::vector<VeskMemoryNode> earlier_seen;
  auto same = [&](std::string_view step, std::int64_t limit = 500) {
    auto fresh = open_store();
    for (const char* kind : {"semantic", "procedural"}) {
      auto want = fresh.query_nodes_by_type_since(kind, 0, limit);
      auto got = kept.query_nodes_by_type_since(kind, 0, limit);
      ASSERT_EQ(got.has_value(), want.has_value()) << step;
      if (want) {
        EXPECT_EQ(*got, *want) << step << " " << kind;
      } else {
        EXPECT_EQ(got.error(), want.error()) << step;
      }
      // The whole kind, shared, against the plain read of it.
      auto all = fresh.query_nodes_by_type(kind);
      auto all_shared = kept.shared_nodes_by_type(kind);
      ASSERT_EQ(all_shared.has_value(), all.has_value()) << step;
      if (all) {
        std::vector<VeskMemoryNode> seen;
        for (const auto& node : *all_shared) seen.push_back(*node);
        EXPECT_EQ(seen, *all) << step << " all shared " << kind;
      } else {
        EXPECT_EQ(all_shared.error(), all.error()) << step;
      }
      auto shared = kept.shared_nodes_by_type_since(kind, 0, limit);
      ASSERT_EQ(shared.has_value(), want.has_value()) << step;
      if (want) {
        std::vector<VeskMemoryNode> seen;
        for (const auto& node : *shared) seen.push_back(*node);
        EXPECT_EQ(seen, *want) << step << " shared " << kind;
      } else {
        EXPECT_EQ(shared.error(), want.error()) << step;
      }
    }
    auto want = fresh.recent_episodes_since(0, 100);
    auto got = kept.recent_episodes_since(0, 100);
    ASSERT_TRUE(want && got) << step;
    EXPECT_EQ(*got, *want) << step << " episodes";
    // The episodes shared with the parsed nodes instead of copied: the same, and each one as
    // it was read, whatever the store reads or writes after.
    auto shared = kept.shared_recent_episodes_since(0, 100);
    ASSERT_TRUE(shared) << step;
    std::vector<VeskMemoryNode> seen;
    for (const auto& node : *shared) seen.push_back(*node);
    EXPECT_EQ(seen, *want) << step << " shared episodes";
    for (std::size_t i = 0; i < earlier_shared.size(); ++i) {
      EXPECT_EQ(*earlier_shared[i], earlier_seen[i]) << step << " episode read before";
    }
    earlier_shared = std::move(*shared);
    earlier_seen = std::move(seen);
    // Each node looked up by id through the parsed nodes, against the plain read.
    auto ids = fresh.database().prepare("SELECT id FROM vesk_graph_nodes");
    ASSERT_TRUE(ids);
    std::vector<std::string> all;
    while (true) {
      auto row = ids->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      all.push_back(ids->column_text(0));
    }
    all.push_back(to_string(new_uuid_v4()));
    for (const auto& text : all) {
      const auto id = velmiros::base::parse_uuid_any_form(text);
      if (!id) continue;
      auto plain = fresh.read_node(*id);
      auto looked_up = kept.read_shared_node(*id);
      ASSERT_EQ(looked_up.has_value(), plain.has_value()) << step << " " << text;
      if (!plain) {
        EXPECT_EQ(looked_up.error(), plain.error()) << step;
      } else if (!*plain) {
        EXPECT_EQ(*looked_up, nullptr) << step << " " << text;
      } else {
        ASSERT_NE(*looked_up, nullptr) << step << " " << text;
        EXPECT_EQ(**looked_up, **plain) << step << " " << text;
      }
    }
  };
  std::vector<VeskMemoryNode> facts;
  for (int i = 0; i < 5; ++i) {
    facts.push_back(fact("agent-1", "fact " + std::to_string(i)));
    ASSERT_TRUE(kept.write_node(facts.back()));
    ASSERT_TRUE(kept.write_node(episode("agent-1", 1000 + i)));
  }
  same("written");
  same("read again");
  auto& first = std::get<SemanticNode>(facts[0].node_type);
  first.fact = "fact 0, changed here";
  ++first.reference_count;
  ASSERT_TRUE(kept.write_node(facts[0]));
  same("changed through the same store");
  auto rewritten = episode("agent-1", 2000);
  ASSERT_TRUE(kept.write_node(rewritten));
  same("a new episode");
  std::get<EpisodicNode>(rewritten.node_type).tools_invoked = {"shell"};
  ASSERT_TRUE(kept.write_node(rewritten));
  same("that episode rewritten");
  std::get<SemanticNode>(facts[1].node_type).fact = "fact 1, changed elsewhere";
  ASSERT_TRUE(other.write_node(facts[1]));
  ASSERT_TRUE(other.database().exec("DELETE FROM vesk_graph_nodes WHERE id = '" +
                                    to_string(facts[2].id) + "'"));
  same("changed and deleted through another connection");
  ASSERT_TRUE(other.database().exec("BEGIN"));
  for (int i = 0; i < 1300; ++i)
    ASSERT_TRUE(other.write_node(fact("agent-1", "many " + std::to_string(i))));
  ASSERT_TRUE(other.database().exec("COMMIT"));
  same("more than are kept", 2000);
  same("the newest of them");
  same("the newest of them again");
  ASSERT_TRUE(other.database().exec("UPDATE vesk_graph_nodes SET payload = '{' WHERE id = '" +
                                    to_string(facts[3].id) + "'"));
  same("a payload that no longer reads", 2000);
}

// A node written and kept as parsed is the node a fresh connection reads from the stored text,
// through every read that finds it kept, in a transaction committed or rolled back.
TEST_F(GraphStoreTest, ANodeKeptAsWrittenReadsAsItsStoredText) {
  auto kept = open_store();
  const auto persona = [](std::string trait, float strength) {
    PersonaNode payload;
    payload.trait_name = std::move(trait);
    payload.strength = strength;
    VeskMemoryNode node;
    node.id = new_uuid_v4();
    node.memory_category = MemoryCategory::Persona;
    node.agent_id = "agent-1";
    node.node_type = std::move(payload);
    return node;
  };
  // Each node read through the kept store against its row's text parsed afresh, read on the
  // same connection (inside a transaction, another one would not see the rows yet).
  const auto as_stored = [&](std::string_view step) {
    for (const char* kind : {"persona", "semantic"}) {
      auto got = kept.shared_nodes_by_type(kind);
      ASSERT_TRUE(got) << step;
      for (const auto& node : *got) {
        auto stmt = kept.database().prepare("SELECT payload FROM vesk_graph_nodes WHERE id = ?1");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_text(1, to_string(node->id)));
        auto row = stmt->step();
        ASSERT_TRUE(row && *row) << step;
        auto parsed = memory_node_from_json(stmt->column_text(0));
        ASSERT_TRUE(parsed) << step;
        EXPECT_EQ(*node, *parsed) << step << " as stored";
      }
    }
  };
  const auto same = [&](std::string_view step) {
    as_stored(step);
    auto fresh = open_store();
    for (const char* kind : {"persona", "semantic"}) {
      auto want = fresh.query_nodes_by_type_since(kind, 0, 500);
      auto got = kept.shared_nodes_by_type_since(kind, 0, 500);
      ASSERT_TRUE(want && got) << step;
      std::vector<VeskMemoryNode> seen;
      for (const auto& node : *got) seen.push_back(*node);
      EXPECT_EQ(seen, *want) << step;
      auto all = kept.shared_nodes_by_type(kind);
      ASSERT_TRUE(all) << step;
      seen.clear();
      for (const auto& node : *all) seen.push_back(*node);
      auto all_want = fresh.query_nodes_by_type(kind);
      ASSERT_TRUE(all_want) << step;
      EXPECT_EQ(seen, *all_want) << step << " whole kind";
      for (const auto& node : *want) {
        auto one = kept.read_shared_node(node.id);
        ASSERT_TRUE(one && *one) << step;
        EXPECT_EQ(**one, node) << step << " by id";
      }
    }
  };
  auto snapshot = persona("axis_snapshot", 0.5f);
  auto& axes = std::get<PersonaNode>(snapshot.node_type);
  const struct {
    const char* step;
    std::function<void(VeskMemoryNode&)> change;
  } changes[] = {
      {"new", [](VeskMemoryNode&) {}},
      {"scores of every float form",
       [](VeskMemoryNode& n) {
         auto& p = std::get<PersonaNode>(n.node_type);
         p.axis_scores = {{"curious", 0.1f},
                          {"direct", 1.0f / 3.0f},
                          {"tiny", 1e-30f},
                          {"subnormal", 1e-44f},
                          {"large", 3.4e38f},
                          {"negative zero", -0.0f},
                          {"past the bar", 0.65000004f}};
         p.dominant_axes = {"past the bar"};
         p.evolution_cycle = 1;
         p.last_evolved = "2026-01-02T03:04:05.678901Z";
         p.source = PersonaSource::Evolved;
       }},
      {"texts and lists",
       [](VeskMemoryNode& n) {
         auto& p = std::get<PersonaNode>(n.node_type);
         p.trait_name = "ruhig \u00fc \"quoted\" \\ \t \U0001F600";
         p.learned_from = {new_uuid_v4()};
         p.provenance_episode_ids = {"not a uuid", ""};
         p.evolution_log = {{0.25f, "feedback", "e-1", 1'700'000'000}};
         p.layer = PersonaLayer::Delta;
         p.locked = true;
         p.strength_floor = 0.2f;
         p.relevance_score = 0.7f;
         n.importance_score = 0.9f;
         n.project_id = "project";
         n.plugin_data = Value(Table{{"n", Value(1.5)}, {"s", Value("x")}});
       }},
      {"cycle at its end",
       [](VeskMemoryNode& n) {
         std::get<PersonaNode>(n.node_type).evolution_cycle = 4'294'967'295u;
       }},
  };
  for (const auto& c : changes) {
    c.change(snapshot);
    ASSERT_TRUE(kept.write_node_keeping_parsed(snapshot)) << c.step;
    same(c.step);
    same(std::string(c.step) + ", read again");
  }
  ASSERT_TRUE(kept.write_node(persona("patient", 0.8f)));
  same("beside another trait");
  // Facts as recall's reference counts rewrite them: the parsed node, two counts changed.
  auto tagged = fact("agent-1", "Caf\u00e9 \"f\u00fcr\" \\ \U0001F600", {"mcp:notes", "t"});
  tagged.project_id = "project";
  tagged.plugin_data = Value(Table{{"big", Value::from_unsigned(18'446'744'073'709'551'615u)},
                                   {"negative", Value(std::int64_t{-2})},
                                   {"real", Value(0.1)}});
  ASSERT_TRUE(kept.write_node(tagged));
  ASSERT_TRUE(kept.write_node(fact("agent-1", "plain fact")));
  for (int turn = 0; turn < 3; ++turn) {
    auto facts = kept.shared_nodes_by_type("semantic");
    ASSERT_TRUE(facts);
    for (const auto& shared : *facts) {
      VeskMemoryNode counted = *shared;
      auto& payload = std::get<SemanticNode>(counted.node_type);
      ++payload.reference_count;
      payload.last_referenced_at = 1'700'000'000u + static_cast<std::uint64_t>(turn);
      ASSERT_TRUE(kept.write_node_keeping_parsed(std::move(counted)));
    }
    same("facts counted, turn " + std::to_string(turn));
  }
  // A write kept in a transaction rolled back: the row holds the text before it.
  ASSERT_TRUE(kept.database().exec("BEGIN"));
  axes.strength = 0.05f;
  ASSERT_TRUE(kept.write_node_keeping_parsed(snapshot));
  ASSERT_TRUE(kept.database().exec("ROLLBACK"));
  same("rolled back");
  ASSERT_TRUE(kept.database().exec("BEGIN"));
  axes.strength = 0.75f;
  ASSERT_TRUE(kept.write_node_keeping_parsed(snapshot));
  as_stored("inside the transaction");
  ASSERT_TRUE(kept.commit());
  same("committed");
  // A number no reader takes back is refused as the plain write refuses it, and nothing kept.
  auto refused = snapshot;
  std::get<PersonaNode>(refused.node_type).strength = std::nanf("");
  auto plain = kept.write_node(refused);
  auto keeping = kept.write_node_keeping_parsed(refused);
  ASSERT_FALSE(plain);
  ASSERT_FALSE(keeping);
  EXPECT_EQ(keeping.error(), plain.error());
  same("a refused write");
}

// A node written again sets only the columns it changes: the row it leaves (each cell and its
// class) is the one the full upsert of every column leaves, whatever the row held before.
TEST_F(GraphStoreTest, ANodeWrittenAgainLeavesTheRowTheFullUpsertLeaves) {
  auto store = open_store();
  const auto other_path = home_.path() / "other.db";
  auto upserted_store = open_graph_memory_store(other_path);
  ASSERT_TRUE(upserted_store) << upserted_store.error().text();
  auto& upserted = *upserted_store;
  // The statement every rewrite ran before, with the columns as a write computes them.
  const auto upsert = [&](const VeskMemoryNode& node) {
    auto stmt = upserted.database().prepare(
        "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp, project_id, "
        "mission_id, feature_id, conversation_id) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, CASE "
        "WHEN ?2 = 'episode' THEN json_extract(?3, '$.node_type.conversation_id') END) ON "
        "CONFLICT(id) DO UPDATE SET node_type = excluded.node_type, payload = excluded.payload, "
        "timestamp = excluded.timestamp, project_id = excluded.project_id, mission_id = "
        "excluded.mission_id, feature_id = excluded.feature_id, conversation_id = "
        "excluded.conversation_id");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, to_string(node.id)));
    ASSERT_TRUE(stmt->bind_text(2, kind_tag(kind_of(node.node_type))));
    ASSERT_TRUE(stmt->bind_text(3, memory_node_to_json(node)));
    ASSERT_TRUE(stmt->bind_int64(4, node_timestamp(node, 0)));
    std::string project(velmiros::text::trim_white_space(node.project_id.value_or("")));
    ASSERT_TRUE(project.empty() ? stmt->bind_null(5) : stmt->bind_text(5, project));
    ASSERT_TRUE(stmt->run());
  };
  const auto rows = [](GraphMemoryStore& of) {
    auto stmt = of.database().prepare(
        "SELECT id, node_type, typeof(node_type), payload, timestamp, typeof(timestamp), "
        "quote(project_id), quote(mission_id), quote(feature_id), quote(conversation_id) FROM "
        "vesk_graph_nodes ORDER BY id");
    std::vector<std::string> out;
    while (stmt && *stmt->step()) {
      std::string line;
      for (int i = 0; i < stmt->column_count(); ++i) line += stmt->column_text(i) + "|";
      out.push_back(line);
    }
    return out;
  };
  auto node = episode("agent-1", 1000);
  struct Step {
    std::string name;
    std::string before;  // run on both files first
    std::function<void()> change;
  };
  const std::string where = " WHERE id = '" + to_string(node.id) + "'";
  const std::vector<Step> steps = {
      {"a new node", "", [] {}},
      {"its payload changed, its time kept", "",
       [&] { std::get<EpisodicNode>(node.node_type).tools_invoked = {"shell"}; }},
      {"its time changed", "", [&] { std::get<EpisodicNode>(node.node_type).timestamp = 2000; }},
      {"its conversation given, its time kept", "",
       [&] { std::get<EpisodicNode>(node.node_type).conversation_id = "c1"; }},
      {"its conversation changed with its time", "",
       [&] {
         auto& turn = std::get<EpisodicNode>(node.node_type);
         turn.conversation_id = "c2";
         turn.timestamp = 2500;
       }},
      {"a conversation stored as a blob of the same bytes",
       "UPDATE vesk_graph_nodes SET conversation_id = x'6332'" + where, [] {}},
      {"a project given with blanks", "", [&] { node.project_id = " p1 "; }},
      {"the same project again", "",
       [&] { std::get<EpisodicNode>(node.node_type).flagged = true; }},
      // Cells of another class than a write stores (the columns' types turn numbers and
      // numeric texts into their own class, not blobs or words).
      {"a project stored as a blob of the same bytes",
       "UPDATE vesk_graph_nodes SET project_id = x'37'" + where, [&] { node.project_id = "7"; }},
      {"a time stored as a word", "UPDATE vesk_graph_nodes SET timestamp = 'soon'" + where, [] {}},
      {"a mission id on a node that has none",
       "UPDATE vesk_graph_nodes SET mission_id = 'm'" + where, [] {}},
      {"the project taken away", "", [&] { node.project_id.reset(); }},
      {"another kind under the same id", "",
       [&] {
         auto turned = failure("agent-1", "it broke", 3000);
         turned.id = node.id;
         node = turned;
       }},
      {"that kind written again", "",
       [&] { std::get<FailureNode>(node.node_type).message = "it broke again"; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.before.empty()) {
      ASSERT_TRUE(store.database().exec(step.before));
      ASSERT_TRUE(upserted.database().exec(step.before));
    }
    step.change();
    ASSERT_TRUE(store.write_node(node));
    upsert(node);
    EXPECT_EQ(rows(store), rows(upserted));
    auto check = store.database().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(check->column_text(0), "ok");
  }
}

// A rewrite of a stored node moves the MCP notes' mark exactly when SQLite's test of the row it
// replaces says its text may hold a note's tag (`instr` of "mcp:" or of an escape, on a row of
// the semantic kind or of a kind that is not text), whatever class of cell holds that text.
TEST_F(GraphStoreTest, ARewriteMovesTheNotesMarkWhereTheStoredRowsTestSaysItMay) {
  auto store = open_store();
  const auto tagged_writes = [&] {
    auto mark = store.mcp_notes_mark();
    EXPECT_TRUE(mark);
    return mark ? mark->tagged_writes : 0;
  };
  // The test each rewrite ran on the row in SQL before it: NULL counted as "may".
  const auto old_test = [&](const VeskMemoryNode& node) {
    return count(store,
                 "SELECT coalesce(CASE WHEN typeof(node_type) = 'text' AND node_type <> "
                 "'semantic' THEN 0 ELSE instr(payload, 'mcp:') > 0 OR instr(payload, '\\u') > "
                 "0 END, 1) FROM vesk_graph_nodes WHERE id = '" +
                     to_string(node.id) + "'");
  };
  struct Case {
    std::string name;
    std::string stored;  // the stored row's change, run before the rewrite
    std::uint64_t moves;
  };
  const std::vector<Case> cases = {
      {"a plain fact", "", 0},
      {"a tag in the text", "SET payload = replace(payload, 'plain', 'mcp:notes')", 1},
      {"an escape in the text", "SET payload = replace(payload, 'plain', '\\u00e9')", 1},
      {"a tag after a NUL", "SET payload = payload || char(0) || 'mcp:'", 1},
      {"a multi-byte text without either", "SET payload = replace(payload, 'plain', 'caf\u00e9')",
       0},
      {"a blob holding a tag", "SET payload = CAST(replace(payload, 'plain', 'mcp:x') AS BLOB)", 1},
      {"a blob holding neither", "SET payload = CAST(payload AS BLOB)", 0},
      {"a number", "SET payload = 12", 0},
      {"another kind holding a tag",
       "SET node_type = 'episode', payload = replace(payload, 'plain', 'mcp:notes')", 0},
      {"its kind as a blob",
       "SET node_type = CAST('semantic' AS BLOB), payload = "
       "replace(payload, 'plain', 'mcp:notes')",
       1},
      {"a kind stored as a number, holding a tag", "SET node_type = 7, payload = 'mcp:'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = fact("agent-1", "a plain fact");
    ASSERT_TRUE(store.write_node(node));
    if (!c.stored.empty()) {
      ASSERT_TRUE(store.database().exec("UPDATE vesk_graph_nodes " + c.stored + " WHERE id = '" +
                                        to_string(node.id) + "'"));
    }
    EXPECT_EQ(static_cast<std::uint64_t>(old_test(node)), c.moves);
    const auto before = tagged_writes();
    std::get<SemanticNode>(node.node_type).fact = "rewritten";
    ASSERT_TRUE(store.write_node(node));
    EXPECT_EQ(tagged_writes() - before, c.moves);
  }
  // A recount reads the row it rewrites for its fact as well.
  for (const auto& [text, moves] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"plain", 0}, {"a \x01 in it", 1}}) {
    SCOPED_TRACE(text);
    auto node = fact("agent-1", text, {"topic"});
    ASSERT_TRUE(store.write_node(node));
    EXPECT_EQ(static_cast<std::uint64_t>(old_test(node)), moves);
    const auto before = tagged_writes();
    ASSERT_TRUE(store.count_fact_reference(node.id, 1'797'842'099));
    EXPECT_EQ(tagged_writes() - before, moves);
  }
}

// A node's stored row and its search row, cell by cell.
std::vector<std::string> node_and_search_rows(GraphMemoryStore& of, const VeskMemoryNode& node) {
  std::vector<std::string> out;
  for (const std::string sql :
       {"SELECT node_type, payload, quote(project_id), quote(mission_id), quote(feature_id) "
        "FROM vesk_graph_nodes WHERE id = ?1",
        "SELECT agent_id, quote(project_id), body FROM vesk_nodes_fts WHERE node_id = ?1"}) {
    auto stmt = of.database().prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_text(1, to_string(node.id)));
    while (stmt && *stmt->step()) {
      for (int i = 0; i < stmt->column_count(); ++i) out.push_back(stmt->column_text(i));
    }
  }
  return out;
}

// Counting a fact's references stores the writer's text of the counted fact and its search row,
// count after count: from the second on the store changes the numbers of the text it wrote
// itself, whatever the fact holds around them; a text it did not write is written afresh.
TEST_F(GraphStoreTest, RecountedFactsHoldTheWritersTextOfTheCountedFact) {
  auto store = open_store();
  // What a full write of the node stores, in a store of its own.
  auto plain_store = open_graph_memory_store(home_.path() / "plain.db");
  ASSERT_TRUE(plain_store) << plain_store.error().text();
  const auto rows = node_and_search_rows;
  const std::string keys = R"(,"last_referenced_at":1,"reference_count":2,)";
  struct Case {
    std::string name;
    std::function<void(VeskMemoryNode&)> edit;
    std::string stored;  // a change of the stored text before the counts
  };
  const std::vector<Case> cases = {
      {"a plain fact", [](VeskMemoryNode&) {}, ""},
      {"the members' keys in its text",
       [&](VeskMemoryNode& n) {
         std::get<SemanticNode>(n.node_type).fact = "a \"quoted\" \\" + keys + "\\";
       },
       ""},
      {"the keys in its tags, ids and cluster",
       [&](VeskMemoryNode& n) {
         auto& f = std::get<SemanticNode>(n.node_type);
         f.tags = {keys, "caf\xc3\xa9 \xe2\x9c\x93"};
         f.contradiction_ids = {keys};
         f.topic_cluster = keys;
         f.source_episode_id = keys;
         n.project_id = "p" + keys;
       },
       ""},
      {"the keys in its plugin data",
       [](VeskMemoryNode& n) {
         n.plugin_data = velmiros::document::parse_json(
                             R"({"last_referenced_at":5,"reference_count":6,"x":[{"a":1}]})")
                             .value();
       },
       ""},
      {"counts up to the largest",
       [](VeskMemoryNode& n) {
         auto& f = std::get<SemanticNode>(n.node_type);
         f.reference_count = UINT32_MAX - 1;
         f.last_referenced_at = UINT64_MAX;
       },
       ""},
      {"a stored text the store did not write", [](VeskMemoryNode&) {},
       "SET payload = replace(payload, '\"fact\":', '\"fact\" : ')"},
  };
  const std::vector<std::uint64_t> times = {9, 1'797'842'099, UINT64_MAX, 0, 10};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = fact("agent-1", "a plain fact", {"topic"});
    c.edit(node);
    ASSERT_TRUE(store.write_node(node));
    if (!c.stored.empty()) {
      ASSERT_TRUE(store.database().exec("UPDATE vesk_graph_nodes " + c.stored + " WHERE id = '" +
                                        to_string(node.id) + "'"));
    }
    auto& counted = std::get<SemanticNode>(node.node_type);
    for (const auto at : times) {
      SCOPED_TRACE(at);
      ASSERT_TRUE(store.count_fact_reference(node.id, at));
      if (counted.reference_count != UINT32_MAX) ++counted.reference_count;
      counted.last_referenced_at = at;
      ASSERT_TRUE(plain_store->write_node(node));
      EXPECT_EQ(rows(store, node), rows(*plain_store, node));
      auto read = store.read_node(node.id);
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(**read, node);
    }
  }
}

// A persona snapshot rewritten from its listed row, as every turn's pass rewrites it, stores the
// writer's text of the new node and its search row: from the second rewrite on the store changes
// the cycle and time of the text it wrote itself, and writes the node afresh when more changed
// or when it did not write the text.
TEST_F(GraphStoreTest, RewrittenSnapshotsHoldTheWritersTextOfTheNewNode) {
  auto store = open_store();
  auto plain_store = open_graph_memory_store(home_.path() / "plain.db");
  ASSERT_TRUE(plain_store) << plain_store.error().text();
  const auto rows = node_and_search_rows;
  const std::string keys = R"(,"evolution_cycle":3,"last_evolved":"t",)";
  // An edge's end, in both stores.
  const auto target = fact("agent-1", "an edge's end");
  ASSERT_TRUE(store.write_node(target));
  ASSERT_TRUE(plain_store->write_node(target));
  struct Case {
    std::string name;
    std::function<void(VeskMemoryNode&)> first;        // the node as first written
    std::function<void(VeskMemoryNode&, int)> evolve;  // a pass's change, besides cycle and time
    std::string stored;  // a change of the stored text before the passes
  };
  const auto nothing_more = [](VeskMemoryNode&, int) {};
  const std::vector<Case> cases = {
      {"a plain snapshot", [](VeskMemoryNode&) {}, nothing_more, ""},
      {"the members' keys in its texts",
       [&](VeskMemoryNode& n) {
         auto& p = std::get<PersonaNode>(n.node_type);
         p.trait_name = "a \"quoted\" \\" + keys;
         p.provenance_episode_ids = {keys};
         p.evolution_log = {{0.5f, keys, keys, 3}};
         p.dominant_axes = {keys};
         n.project_id = "p" + keys;
       },
       nothing_more, ""},
      {"the keys as scores, plugin data and edges",
       [&](VeskMemoryNode& n) {
         auto& p = std::get<PersonaNode>(n.node_type);
         p.axis_scores = {{"evolution_cycle", 3.0f}, {"Curiosity", 0.5f}, {"last_evolved", 1.0f}};
         n.plugin_data =
             velmiros::document::parse_json(R"({"evolution_cycle":3,"last_evolved":"t"})").value();
         n.edges.push_back({target.id, keys});
       },
       nothing_more, ""},
      {"cycles up to the largest",
       [](VeskMemoryNode& n) {
         std::get<PersonaNode>(n.node_type).evolution_cycle = UINT32_MAX - 2;
       },
       nothing_more, ""},
      {"scores that move", [](VeskMemoryNode&) {},
       [](VeskMemoryNode& n, int pass) {
         std::get<PersonaNode>(n.node_type).axis_scores["Verbosity"] = 0.1f * pass;
       },
       ""},
      {"more that changes", [](VeskMemoryNode&) {},
       [](VeskMemoryNode& n, int pass) {
         if (pass % 2) std::get<PersonaNode>(n.node_type).dominant_axes.push_back("Curiosity");
         n.importance_score = 0.25f * static_cast<float>(pass);
       },
       ""},
      {"a stored text the store did not write", [](VeskMemoryNode&) {}, nothing_more,
       "SET payload = replace(payload, '\"trait_name\":', '\"trait_name\" : ')"},
  };
  const std::vector<std::string> times = {"2026-12-29T12:30:16Z", "", "caf\xc3\xa9 \"\\\n",
                                          "2026-12-29T12:30:17Z", "2026-12-29T12:30:17Z"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = new_persona_node("axis_evolution_snapshot", 0.5f, {});
    node.agent_id = "agent-1";
    auto& persona = std::get<PersonaNode>(node.node_type);
    persona.axis_scores = {{"Curiosity", 0.5f}, {"Verbosity", 0.5f}};
    persona.last_evolved = "2026-12-29T12:30:15Z";
    c.first(node);
    ASSERT_TRUE(store.write_node(node));
    if (!c.stored.empty()) {
      ASSERT_TRUE(store.database().exec("UPDATE vesk_graph_nodes " + c.stored + " WHERE id = '" +
                                        to_string(node.id) + "'"));
    }
    for (int pass = 0; pass < static_cast<int>(times.size()); ++pass) {
      SCOPED_TRACE(pass);
      ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
      auto listed = store.listed_nodes_by_type("persona");
      ASSERT_TRUE(listed) << listed.error().text();
      std::size_t index = 0;
      while (index < listed->nodes.size() && listed->nodes[index]->id != node.id) ++index;
      ASSERT_LT(index, listed->nodes.size());
      auto evolved = *listed->nodes[index];
      auto& p = std::get<PersonaNode>(evolved.node_type);
      if (p.evolution_cycle != UINT32_MAX) ++p.evolution_cycle;
      p.last_evolved = times[pass];
      c.evolve(evolved, pass);
      ASSERT_TRUE(store.rewrite_listed_node(*listed, index, evolved));
      ASSERT_TRUE(store.commit());
      ASSERT_TRUE(plain_store->write_node(evolved));
      EXPECT_EQ(rows(store, evolved), rows(*plain_store, evolved));
      auto read = store.read_node(node.id);
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(**read, evolved);
    }
  }
}

// A node written with write_new_node leaves the rows write_node leaves, also when its id is
// taken after all, inside a transaction whose search rows wait for its commit or outside one.
TEST_F(GraphStoreTest, ANewNodeIsStoredAsAPlainWriteStoresIt) {
  auto fresh = open_store();
  auto plain_store = open_graph_memory_store(home_.path() / "plain.db");
  ASSERT_TRUE(plain_store) << plain_store.error().text();
  auto& plain = *plain_store;
  const auto rows = [](GraphMemoryStore& of) {
    std::vector<std::string> out;
    for (const char* sql :
         // A fact's time is the time of its write, not compared.
         {"SELECT rowid, id, node_type, payload, CASE WHEN node_type = 'semantic' THEN "
          "typeof(timestamp) ELSE timestamp END, quote(project_id), quote(mission_id), "
          "quote(feature_id), quote(conversation_id) FROM vesk_graph_nodes ORDER BY rowid",
          "SELECT rowid, node_id, agent_id, quote(project_id), body FROM vesk_nodes_fts ORDER BY "
          "rowid",
          "SELECT rowid, node_id, body FROM vesk_failures_fts ORDER BY rowid",
          "SELECT from_id, to_id, label FROM vesk_graph_edges ORDER BY from_id, to_id, label"}) {
      auto stmt = of.database().prepare(sql);
      while (stmt && *stmt->step()) {
        std::string line;
        for (int i = 0; i < stmt->column_count(); ++i) line += stmt->column_text(i) + "|";
        out.push_back(line);
      }
    }
    return out;
  };
  auto first = episode("agent-1", 1000);
  auto tagged = fact("agent-1", "a note", {"mcp:calendar"});
  tagged.project_id = "p";
  tagged.edges.push_back({first.id, "about"});
  auto taken = fact("agent-1", "its id is taken");
  taken.id = first.id;
  struct Case {
    const char* name;
    VeskMemoryNode node;
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"an episode", first, false},
      {"a fact with a tag, a project and an edge", tagged, false},
      {"a failure", failure("agent-1", "disk full", 2000), false},
      {"a node without an owner", failure("  ", "ownerless", 3), false},
      {"a node whose id is taken", taken, false},
      {"an episode in a transaction", episode("agent-1", 4000), true},
      {"a failure in a transaction", failure("agent-1", "quota", 5000), true},
      {"a node whose id is taken, in a transaction", tagged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* store : {&fresh, &plain}) {
      if (!c.deferred) continue;
      ASSERT_TRUE(store->database().exec("BEGIN IMMEDIATE"));
      store->defer_search_rows();
    }
    ASSERT_TRUE(fresh.write_new_node(c.node));
    ASSERT_TRUE(plain.write_node(c.node));
    if (c.deferred) {
      ASSERT_TRUE(fresh.commit());
      ASSERT_TRUE(plain.commit());
    }
    EXPECT_EQ(rows(fresh), rows(plain));
  }
}

// A listed node rewritten with rewrite_listed_node leaves the rows (rowids, cells and their
// classes, full-text rows) that write_node_keeping_parsed leaves after its own look-up of the
// row, and keeps parsed the node its stored text reads to: for each stored form of the row, in
// and out of a write transaction, whatever the connection (or another) did between the read and
// the write, and when the transaction is rolled back.
TEST_F(GraphStoreTest, AListedNodeRewrittenLeavesTheRowsOfItsRewriteAfterALookUp) {
  const auto start = velmiros::base::now_unix_seconds();
  const auto rows = [&](GraphMemoryStore& of) {
    std::vector<std::string> out;
    // A time written by the rewrite is the second it ran in: shown as "now".
    const std::string time =
        "CASE WHEN typeof(timestamp) = 'integer' AND timestamp >= " + std::to_string(start) +
        " THEN 'now' ELSE quote(timestamp) END";
    for (const std::string& sql :
         {"SELECT rowid, id, quote(node_type), payload, " + time +
              ", quote(project_id), quote(mission_id), quote(feature_id), quote(conversation_id) "
              "FROM vesk_graph_nodes ORDER BY rowid",
          std::string("SELECT rowid, node_id, agent_id, quote(project_id), body FROM "
                      "vesk_nodes_fts ORDER BY rowid")}) {
      auto stmt = of.database().prepare(sql);
      while (stmt && *stmt->step()) {
        std::string line;
        for (int i = 0; i < stmt->column_count(); ++i) line += stmt->column_text(i) + "|";
        out.push_back(line);
      }
    }
    return out;
  };
  const auto ids = [](const std::vector<std::shared_ptr<const VeskMemoryNode>>& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(to_string(node->id));
    return out;
  };
  const auto persona = [](std::string trait, std::string agent) {
    auto node = new_persona_node(std::move(trait), 0.5f, {});
    node.agent_id = std::move(agent);
    return node;
  };
  const auto snapshot = persona("axis_evolution_snapshot", "agent-1");
  const auto others = std::vector<VeskMemoryNode>{persona("terse", "agent-1"),
                                                  persona("axis_evolution_snapshot", "agent-2"),
                                                  fact("agent-1", "the build uses ninja")};
  enum class Transaction { none, write, write_deferred_rows, read_only };
  struct Case {
    std::string name;
    std::string before;  // run on both files once the nodes are written ("{id}": the snapshot's)
    Transaction transaction = Transaction::write_deferred_rows;
    // Run on each store between its read and its write, then on another connection to its file.
    std::string between;
    std::string other_between;
    bool other_id = false;  // the node written has another id than the listed one
    bool rolled_back = false;
    std::string kind = "persona";  // the kind listed; a fact's rewrite is of the fact
  };
  const std::vector<Case> cases = {
      {"as written, rows made at the commit", ""},
      {"as written, rows made at once", "", Transaction::write},
      {"its time in another second",
       "UPDATE vesk_graph_nodes SET timestamp = 1000 WHERE id = {id}"},
      {"its time stored as a word",
       "UPDATE vesk_graph_nodes SET timestamp = 'soon' WHERE id = {id}"},
      {"all persona rows of one time: the order is the rowids'",
       "UPDATE vesk_graph_nodes SET timestamp = 1000 WHERE node_type = 'persona'"},
      {"a project in its row, none in its payload",
       "UPDATE vesk_graph_nodes SET project_id = 'p' WHERE id = {id}"},
      {"a mission and a feature in its row",
       "UPDATE vesk_graph_nodes SET mission_id = 'm', feature_id = 'f' WHERE id = {id}"},
      {"a project stored as a blob",
       "UPDATE vesk_graph_nodes SET project_id = x'70' WHERE id = {id}"},
      {"a conversation in its row, none in its payload",
       "UPDATE vesk_graph_nodes SET conversation_id = 'c' WHERE id = {id}"},
      {"its id cell another text, no row holding its id",
       "UPDATE vesk_graph_nodes SET id = 'moved' WHERE id = {id}"},
      {"its id cell another text, a fact's row holding its id",
       "UPDATE vesk_graph_nodes SET id = 'moved' WHERE id = {id}; UPDATE vesk_graph_nodes SET id "
       "= {id} WHERE node_type = 'semantic'"},
      {"its id cell its id in upper case",
       "UPDATE vesk_graph_nodes SET id = upper(id) WHERE id = {id}"},
      {"its id cell a blob of its id's bytes",
       "UPDATE vesk_graph_nodes SET id = CAST(id AS BLOB) WHERE id = {id}"},
      {"outside a transaction", "", Transaction::none},
      {"in a read transaction", "", Transaction::read_only},
      {"its row changed on the connection between", "", Transaction::write_deferred_rows,
       "UPDATE vesk_graph_nodes SET timestamp = 7, project_id = 'q' WHERE id = {id}"},
      {"a commit between, another connection's change after it", "",
       Transaction::write_deferred_rows, "COMMIT",
       "UPDATE vesk_graph_nodes SET project_id = 'q' WHERE id = {id}"},
      {"a node of another id written", "", Transaction::write_deferred_rows, "", "", true},
      {"rolled back", "", Transaction::write_deferred_rows, "", "", false, true},
      {"rolled back, rows made at once", "", Transaction::write, "", "", false, true},
      {"a fact listed", "", Transaction::write_deferred_rows, "", "", false, false, "semantic"},
      {"a fact listed whose text holds a note's tag",
       R"(UPDATE vesk_graph_nodes SET payload = json_set(payload, '$.node_type.fact', 'see )"
       R"(mcp:notes') WHERE node_type = 'semantic')",
       Transaction::write_deferred_rows, "", "", false, false, "semantic"},
  };
  // One case; a failed assertion ends only its own case.
  const auto run = [&](const Case& c) {
    velmiros::test_support::TestDir dir;
    const auto quoted = "'" + to_string(snapshot.id) + "'";
    const auto with_id = [&](std::string sql) {
      for (auto at = sql.find("{id}"); at != std::string::npos; at = sql.find("{id}")) {
        sql.replace(at, 4, quoted);
      }
      return sql;
    };
    std::vector<GraphMemoryStore> stores;
    for (const char* name : {"listed.db", "looked_up.db"}) {
      auto store = open_graph_memory_store(dir.path() / name);
      ASSERT_TRUE(store) << store.error().text();
      ASSERT_TRUE(store->write_node(snapshot));
      for (const auto& node : others) ASSERT_TRUE(store->write_node(node));
      // The other rows of times of their own, older than the snapshot's: the same order in
      // both files, whichever second each was written in.
      ASSERT_TRUE(store->database().exec(
          with_id("UPDATE vesk_graph_nodes SET timestamp = 1000 + rowid WHERE id <> {id}")));
      if (!c.before.empty()) {
        ASSERT_TRUE(store->database().exec(with_id(c.before)));
      }
      stores.push_back(std::move(*store));
    }
    auto& listed_store = stores[0];
    auto& plain = stores[1];
    std::vector<std::string> order;
    for (auto* store : {&listed_store, &plain}) {
      if (c.transaction == Transaction::read_only) {
        ASSERT_TRUE(store->database().exec("BEGIN"));
      } else if (c.transaction != Transaction::none) {
        ASSERT_TRUE(store->database().exec("BEGIN IMMEDIATE"));
        if (c.transaction == Transaction::write_deferred_rows) store->defer_search_rows();
      }
    }
    const auto other_id = new_uuid_v4();
    const auto rewritten = [&](const VeskMemoryNode& node) {
      auto changed = node;
      if (c.other_id) changed.id = other_id;
      if (auto* f = std::get_if<SemanticNode>(&changed.node_type)) {
        ++f->reference_count;
        f->last_referenced_at = 1'797'842'099;
        return changed;
      }
      auto& p = std::get<PersonaNode>(changed.node_type);
      p.axis_scores = {{"Curiosity", 0.58f}, {"Verbosity", 0.7f}};
      p.dominant_axes = {"Verbosity"};
      p.evolution_cycle += 1;
      p.last_evolved = "2026-12-21T08:33:56Z";
      p.source = PersonaSource::Evolved;
      return changed;
    };
    const auto run_between = [&](GraphMemoryStore& store, const std::filesystem::path& file) {
      if (!c.between.empty()) {
        ASSERT_TRUE(store.database().exec(with_id(c.between)));
      }
      if (c.other_between.empty()) return;
      auto other = open_graph_memory_store(file);
      ASSERT_TRUE(other) << other.error().text();
      ASSERT_TRUE(other->database().exec(with_id(c.other_between)));
    };
    // The new path.
    auto listed = listed_store.listed_nodes_by_type(c.kind);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->nodes.size(), listed->rows.size());
    const auto& chosen = c.kind == "persona" ? snapshot.id : others.back().id;
    std::size_t index = 0;
    while (index < listed->nodes.size() && listed->nodes[index]->id != chosen) ++index;
    ASSERT_LT(index, listed->nodes.size());
    run_between(listed_store, dir.path() / "listed.db");
    ASSERT_TRUE(listed_store.rewrite_listed_node(*listed, index, rewritten(*listed->nodes[index])));
    // The old one: the nodes read, the chosen one written with its row looked up.
    auto shared = plain.shared_nodes_by_type(c.kind);
    ASSERT_TRUE(shared) << shared.error().text();
    EXPECT_EQ(ids(listed->nodes), ids(*shared));
    run_between(plain, dir.path() / "looked_up.db");
    ASSERT_TRUE(plain.write_node_keeping_parsed(rewritten(*(*shared)[index])));
    for (auto* store : {&listed_store, &plain}) {
      if (!store->database().in_transaction()) continue;
      if (c.rolled_back) {
        ASSERT_TRUE(store->database().exec("ROLLBACK"));
        store->rolled_back();
      } else {
        ASSERT_TRUE(store->commit());
      }
    }
    EXPECT_EQ(rows(listed_store), rows(plain));
    // The MCP notes' mark moved (or not) as with the look-up.
    const auto listed_mark = listed_store.mcp_notes_mark();
    const auto plain_mark = plain.mcp_notes_mark();
    ASSERT_TRUE(listed_mark && plain_mark);
    EXPECT_EQ(listed_mark->tagged_writes, plain_mark->tagged_writes);
    // What the store hands out for the row now is what its stored text reads to.
    auto again = listed_store.shared_nodes_by_type(c.kind);
    ASSERT_TRUE(again) << again.error().text();
    auto fresh = listed_store.query_nodes_by_type(c.kind);
    ASSERT_TRUE(fresh) << fresh.error().text();
    ASSERT_EQ(again->size(), fresh->size());
    for (std::size_t i = 0; i < fresh->size(); ++i) EXPECT_EQ(*(*again)[i], (*fresh)[i]) << i;
    auto check = listed_store.database().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(check->column_text(0), "ok");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A node read from the store, changed and written back with write_node_keeping_parsed leaves the
// rows a plain write leaves, and the node it keeps parsed is the one its stored text reads to.
TEST_F(GraphStoreTest, ARereadNodeWrittenBackIsStoredAndReadAsAPlainWriteOfIt) {
  auto kept = open_store();
  auto plain_store = open_graph_memory_store(home_.path() / "plain.db");
  ASSERT_TRUE(plain_store) << plain_store.error().text();
  auto& plain = *plain_store;
  const auto rows = [](GraphMemoryStore& of) {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT id, node_type, payload, typeof(timestamp), quote(project_id), "
          "quote(mission_id), quote(feature_id), quote(conversation_id) FROM vesk_graph_nodes "
          "ORDER BY id",
          "SELECT rowid, node_id, agent_id, quote(project_id), body FROM vesk_nodes_fts ORDER BY "
          "rowid",
          "SELECT from_id, to_id, label FROM vesk_graph_edges ORDER BY from_id, to_id, label"}) {
      auto stmt = of.database().prepare(sql);
      while (stmt && *stmt->step()) {
        std::string line;
        for (int i = 0; i < stmt->column_count(); ++i) line += stmt->column_text(i) + "|";
        out.push_back(line);
      }
    }
    return out;
  };
  auto fact_node = fact("agent-1", "the build uses ninja", {"build"});
  auto persona_node = new_persona_node("axis_evolution_snapshot", 0.5f, {});
  persona_node.agent_id = "agent-1";
  for (auto* store : {&kept, &plain}) {
    ASSERT_TRUE(store->write_node(fact_node));
    ASSERT_TRUE(store->write_node(persona_node));
  }
  const auto bump = [](VeskMemoryNode& node) {
    auto& f = std::get<SemanticNode>(node.node_type);
    ++f.reference_count;
    f.last_referenced_at = 1'797'842'036;
  };
  struct Step {
    std::string name;
    const VeskMemoryNode* node;
    std::string before;  // run on both files first
    std::function<void(VeskMemoryNode&)> change;
    bool rolled_back = false;
  };
  const auto where = [](const VeskMemoryNode& node) {
    return " WHERE id = '" + to_string(node.id) + "'";
  };
  const std::string stored_fact_text =
      R"({"node_type":{"fact":"caf\u00e9 \"quoted\"","type":"semantic","confidence":0.123456789,)"
      R"("source_turn_id":")" +
      to_string(new_uuid_v4()) +
      R"(","tags":["x"]},"agent_id":"agent-1","project_id":"  p  ","id":")" +
      to_string(fact_node.id) + R"("})";
  const std::vector<Step> steps = {
      {"a fact's reference counted", &fact_node, "", bump},
      {"counted again", &fact_node, "", bump},
      {"its text changed", &fact_node, "",
       [](VeskMemoryNode& node) {
         std::get<SemanticNode>(node.node_type).fact = "ninja é 𝄞 \t \"x\" \\u0041";
       }},
      {"an edge added", &fact_node, "",
       [&](VeskMemoryNode& node) {
         node.edges.push_back({persona_node.id, "about"});
       }},
      {"a stored text in another form: keys reordered, escapes, a padded project", &fact_node,
       "UPDATE vesk_graph_nodes SET payload = '" + stored_fact_text + "'" + where(fact_node), bump},
      {"plugin data whose key repeats, which the library writes", &fact_node,
       R"(UPDATE vesk_graph_nodes SET payload = json_set(payload, '$.plugin_data', 'x') )" +
           where(fact_node) +
           "; UPDATE vesk_graph_nodes SET payload = replace(payload, "
           R"('"plugin_data":"x"', '"plugin_data":{"k":1,"j":2,"k":3}'))" +
           where(fact_node),
       bump},
      {"free-form numbers of every form", &fact_node,
       R"(UPDATE vesk_graph_nodes SET payload = json_set(payload, '$.plugin_data', )"
       R"(json('{"a":0.1,"b":1.0,"c":18446744073709551615,"d":-3,"e":1e300,"f":[]}')))" +
           where(fact_node),
       bump},
      {"a count written in a transaction rolled back", &fact_node, "", bump, true},
      // No change given: the store counts the reference itself from the row it reads.
      {"a reference counted by the store", &fact_node, "", nullptr},
      {"counted by the store at the count's limit", &fact_node,
       R"(UPDATE vesk_graph_nodes SET payload = json_set(payload, '$.node_type.reference_count', )"
       "4294967295)" +
           where(fact_node),
       nullptr},
      {"counted by the store in a text of another form", &fact_node,
       "UPDATE vesk_graph_nodes SET payload = '" + stored_fact_text + "'" + where(fact_node),
       nullptr},
      {"a count asked of a node that is no fact", &persona_node, "", nullptr},
      {"a count asked of a fact taken away", &fact_node,
       "DELETE FROM vesk_graph_nodes" + where(fact_node), nullptr},
      {"the persona's scores, names and cycle changed", &persona_node, "",
       [](VeskMemoryNode& node) {
         auto& p = std::get<PersonaNode>(node.node_type);
         p.axis_scores = {{"Curiosity", 0.58f}, {"Verbosity", 0.7f}};
         p.dominant_axes = {"Verbosity"};
         p.evolution_cycle += 1;
         p.last_evolved = "2026-12-21T08:33:56Z";
         p.source = PersonaSource::Evolved;
       }},
      {"the persona changed again", &persona_node, "",
       [](VeskMemoryNode& node) {
         auto& p = std::get<PersonaNode>(node.node_type);
         p.axis_scores["Curiosity"] = 1.0f / 3.0f;
         p.evolution_cycle += 1;
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.before.empty()) {
      ASSERT_TRUE(kept.database().exec(step.before));
      ASSERT_TRUE(plain.database().exec(step.before));
    }
    if (!step.change) {
      // What the writer did before: the fact read, counted and written as any node.
      ASSERT_TRUE(kept.count_fact_reference(step.node->id, 1'797'842'099));
      auto read = plain.read_node(step.node->id);
      ASSERT_TRUE(read);
      if (*read && std::holds_alternative<SemanticNode>((*read)->node_type)) {
        auto& f = std::get<SemanticNode>((*read)->node_type);
        if (f.reference_count != UINT32_MAX) ++f.reference_count;
        f.last_referenced_at = 1'797'842'099;
        ASSERT_TRUE(plain.write_node(**read));
      }
      EXPECT_EQ(rows(kept), rows(plain));
      auto shared = kept.read_shared_node(step.node->id);
      ASSERT_TRUE(shared);
      auto fresh = plain.read_node(step.node->id);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(*shared != nullptr, fresh->has_value());
      if (*shared && *fresh) {
        EXPECT_EQ(**shared, **fresh);
      }
      continue;
    }
    auto shared = kept.read_shared_node(step.node->id);
    ASSERT_TRUE(shared && *shared);
    auto read = plain.read_node(step.node->id);
    ASSERT_TRUE(read && *read);
    ASSERT_EQ(**shared, **read);
    auto changed = **shared;
    step.change(changed);
    auto plain_changed = **read;
    step.change(plain_changed);
    if (step.rolled_back) {
      ASSERT_TRUE(kept.database().exec("BEGIN IMMEDIATE"));
    }
    ASSERT_TRUE(kept.write_node_keeping_parsed(std::move(changed)));
    if (step.rolled_back) {
      ASSERT_TRUE(kept.database().exec("ROLLBACK"));
    } else {
      ASSERT_TRUE(plain.write_node(plain_changed));
    }
    EXPECT_EQ(rows(kept), rows(plain));
    // What the store hands out for the row now is what its stored text reads to.
    auto stmt = kept.database().prepare("SELECT payload FROM vesk_graph_nodes" + where(*step.node));
    ASSERT_TRUE(stmt && *stmt->step());
    auto parsed = memory_node_from_json(stmt->column_text(0));
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto again = kept.read_shared_node(step.node->id);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, *parsed);
  }
}

// Recall's reads find the nodes they read before by their rows' ids: every kind of write made
// through the same connection since (the store's own, statements of its own on the store's
// connection, a rolled-back transaction, an import) and through another connection shows at the
// next read, which answers what a connection of its own reads, ties in time included.
TEST_F(GraphStoreTest, NodesFoundByTheirRowsShowEveryWriteAtTheNextRead) {
  auto kept = open_store();
  auto other = open_store();
  // Against the plain reads of a connection of its own, or inside a transaction of the store's
  // own connection (which sees what the transaction wrote). Outside a transaction the store's
  // reads are made both alone and together in a read transaction of their own, as recall makes
  // them.
  auto same = [&](const std::string& step, bool own_connection = false) {
    auto other_connection = open_store();
    auto& fresh = own_connection ? kept : other_connection;
    const bool read_together = !kept.database().in_transaction();
    // The whole set read first and last, so that the first read after a write finds the rows
    // the last one kept.
    for (const auto& [since, limit, together] :
         std::vector<std::tuple<std::int64_t, std::int64_t, bool>>{{0, 100, false},
                                                                   {1003, 100, false},
                                                                   {0, 100, true},
                                                                   {0, 3, false},
                                                                   {0, 17, true},
                                                                   {1003, 100, true},
                                                                   {0, 17, false},
                                                                   {0, 100, false}}) {
      if (together && !read_together) continue;
      SCOPED_TRACE(step + " since " + std::to_string(since) + " limit " + std::to_string(limit) +
                   (together ? " in a read transaction" : ""));
      if (together) {
        ASSERT_TRUE(kept.database().exec("BEGIN"));
      }
      struct End {
        GraphMemoryStore& store;
        bool on;
        ~End() {
          if (on) {
            EXPECT_TRUE(store.database().exec("COMMIT"));
          }
        }
      } end{kept, together};
      auto want = fresh.recent_episodes_since(since, limit);
      auto facts = fresh.query_nodes_by_type_since("semantic", since, limit);
      ASSERT_TRUE(facts);
      // The newest episode's id, from its id column, is the first episode the payload read of
      // one row lists.
      {
        auto first = kept.shared_recent_episodes_since(since, 1);
        ASSERT_TRUE(first);
        auto newest = kept.newest_episode_id_since(since);
        ASSERT_TRUE(newest) << newest.error().text();
        std::optional<Uuid> want_newest;
        if (!first->empty()) want_newest = first->front()->id;
        EXPECT_EQ(*newest, want_newest);
      }
      // Read again and again: the first reads keep the rows that the later ones find by rowid.
      for (int again = 0; again < 3; ++again) {
        auto shared = kept.shared_recent_episodes_since(since, limit);
        ASSERT_EQ(shared.has_value(), want.has_value());
        if (!want) {
          EXPECT_EQ(shared.error(), want.error());
        } else {
          std::vector<VeskMemoryNode> seen;
          for (const auto& node : *shared) seen.push_back(*node);
          EXPECT_EQ(seen, *want) << "read " << again;
        }
        auto shared_facts = kept.shared_nodes_by_type_since("semantic", since, limit);
        ASSERT_TRUE(shared_facts);
        std::vector<VeskMemoryNode> seen;
        for (const auto& node : *shared_facts) seen.push_back(*node);
        EXPECT_EQ(seen, *facts) << "read " << again;
      }
    }
  };
  // Several nodes in the same second: their order is the file's, not the writes'. Enough of
  // them that a read finds them by their rowids.
  std::vector<VeskMemoryNode> episodes;
  for (int i = 0; i < 24; ++i) {
    episodes.push_back(episode("agent-1", 1000 + i / 3));
    ASSERT_TRUE(kept.write_node(episodes.back()));
    ASSERT_TRUE(kept.write_node(fact("agent-1", "fact " + std::to_string(i))));
  }
  same("written");
  same("read again");
  const auto id_of = [](const VeskMemoryNode& node) { return "'" + to_string(node.id) + "'"; };
  const auto run = [&](GraphMemoryStore& store, const std::string& sql) {
    auto done = store.database().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  };
  struct Write {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Write> writes = {
      {"an episode rewritten by the store",
       [&] {
         std::get<EpisodicNode>(episodes[1].node_type).tools_invoked = {"shell"};
         ASSERT_TRUE(kept.write_node(episodes[1]));
       }},
      {"an episode written again in the same second as others",
       [&] { ASSERT_TRUE(kept.write_node(episode("agent-1", 1001))); }},
      {"an episode turned into a fact by the store",
       [&] {
         auto turned = fact("agent-1", "was an episode");
         turned.id = episodes[2].id;
         ASSERT_TRUE(kept.write_node(turned));
       }},
      {"a payload changed by a statement on the store's connection",
       [&] {
         auto changed = episodes[3];
         std::get<EpisodicNode>(changed.node_type).flagged = true;
         run(kept, "UPDATE vesk_graph_nodes SET payload = '" + memory_node_to_json(changed) +
                       "' WHERE id = " + id_of(changed));
       }},
      {"a time changed by a statement on the store's connection",
       [&] {
         run(kept, "UPDATE vesk_graph_nodes SET timestamp = 5 WHERE id = " + id_of(episodes[4]));
       }},
      {"a row deleted on the store's connection",
       [&] { run(kept, "DELETE FROM vesk_graph_nodes WHERE id = " + id_of(episodes[0])); }},
      {"an episode's row taken over by another's text on the store's connection",
       [&] {
         run(kept,
             "UPDATE vesk_graph_nodes SET payload = (SELECT payload FROM vesk_graph_nodes "
             "WHERE id = " +
                 id_of(episodes[5]) + ") WHERE id = " + id_of(episodes[3]));
       }},
      {"writes read inside a transaction, then rolled back",
       [&] {
         run(kept, "BEGIN IMMEDIATE");
         auto changed = episodes[5];
         std::get<EpisodicNode>(changed.node_type).tools_invoked = {"rolled", "back"};
         ASSERT_TRUE(kept.write_node(changed));
         ASSERT_TRUE(kept.write_node(episode("agent-1", 1003)));
         same("inside the transaction", true);
         run(kept, "ROLLBACK");
       }},
      {"rows read in a transaction that went on to write, then rolled back",
       [&] {
         run(kept, "BEGIN");
         ASSERT_TRUE(kept.shared_recent_episodes_since(0, 100));
         ASSERT_TRUE(kept.shared_nodes_by_type_since("semantic", 0, 100));
         auto changed = episodes[7];
         std::get<EpisodicNode>(changed.node_type).tools_invoked = {"read", "first"};
         ASSERT_TRUE(kept.write_node(changed));
         ASSERT_TRUE(kept.write_node(fact("agent-1", "read first, rolled back")));
         same("inside the transaction that read first", true);
         run(kept, "ROLLBACK");
       }},
      {"writes read inside a savepoint, then rolled back to it, the transaction committed",
       [&] {
         run(kept, "BEGIN IMMEDIATE");
         run(kept, "SAVEPOINT inner");
         auto changed = episodes[6];
         std::get<EpisodicNode>(changed.node_type).tools_invoked = {"taken", "back"};
         ASSERT_TRUE(kept.write_node(changed));
         same("inside the savepoint", true);
         run(kept, "ROLLBACK TO inner");
         run(kept, "RELEASE inner");
         ASSERT_TRUE(kept.commit());
       }},
      {"a transaction of the store's writes committed by the store",
       [&] {
         run(kept, "BEGIN IMMEDIATE");
         std::get<EpisodicNode>(episodes[5].node_type).tools_invoked = {"committed"};
         ASSERT_TRUE(kept.write_node(episodes[5]));
         ASSERT_TRUE(kept.write_node(episode("agent-1", 1002)));
         ASSERT_TRUE(kept.write_node(fact("agent-1", "committed with them")));
         ASSERT_TRUE(kept.commit());
       }},
      {"the store's writes besides nodes",
       [&] {
         ASSERT_TRUE(kept.insert_edge(episodes[5].id, episodes[1].id, "follows"));
         TrajectoryRow row{.id = new_uuid_v4(),
                           .episode_id = episodes[5].id,
                           .agent_id = "agent-1",
                           .session_id = "s"};
         ASSERT_TRUE(write_trajectory_row(kept, row));
       }},
      {"an import on the store's connection",
       [&] {
         GraphSnapshot snapshot;
         snapshot.agent_id = "agent-1";
         snapshot.nodes = {episode("agent-1", 1002), fact("agent-1", "imported")};
         ASSERT_TRUE(import_graph_batch(kept, snapshot));
       }},
      {"a payload changed through another connection",
       [&] {
         std::get<EpisodicNode>(episodes[5].node_type).tools_invoked = {"elsewhere"};
         ASSERT_TRUE(other.write_node(episodes[5]));
       }},
      {"a row deleted through another connection",
       [&] { run(other, "DELETE FROM vesk_graph_nodes WHERE id = " + id_of(episodes[1])); }},
  };
  for (const auto& write : writes) {
    write.write();
    same(write.name);
    same(write.name + ", read again");
  }
}

// Inside a transaction the store is told of (and past its commit), the newest episode is taken
// from the store's own writes rather than read again: after each kind of write its answer is
// the read's, for the window it was read for and later ones.
TEST_F(GraphStoreTest, TheNewestEpisodeFollowsTheStoresWritesInsideATransactionItIsToldOf) {
  auto kept = open_store();
  auto other = open_store();
  for (std::int64_t time : {1000, 1000, 1001, 1002, 1002, 1003}) {
    ASSERT_TRUE(kept.write_node(episode("agent-1", time)));
  }
  const auto run = [&](const std::string& sql) {
    auto done = kept.database().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  };
  const auto id_of = [](const Uuid& id) { return "'" + to_string(id) + "'"; };
  const auto check = [&](std::int64_t since) {
    SCOPED_TRACE("since " + std::to_string(since));
    auto newest = kept.newest_episode_id_since(since);
    ASSERT_TRUE(newest) << newest.error().text();
    auto first = kept.shared_recent_episodes_since(since, 1);
    ASSERT_TRUE(first);
    std::optional<Uuid> want;
    if (!first->empty()) want = first->front()->id;
    EXPECT_EQ(*newest, want);
  };
  std::optional<Uuid> last;
  const auto new_episode = [&](std::int64_t time) {
    auto node = episode("agent-1", time);
    ASSERT_TRUE(kept.write_new_node(node));
    last = node.id;
  };
  struct Step {
    std::string name;
    std::function<void()> write;
    std::vector<std::int64_t> sinces = {1000, 1003, 2000, 1000};
  };
  const std::vector<Step> steps = {
      {"a new episode newer than all", [&] { new_episode(1010); }},
      {"a new episode in the newest one's second", [&] { new_episode(1010); }},
      {"a new episode older than the newest, in the window", [&] { new_episode(1005); }},
      {"a new episode before the window", [&] { new_episode(990); }},
      {"a fact, an edge and a trajectory row",
       [&] {
         ASSERT_TRUE(kept.write_new_node(fact("agent-1", "a fact")));
         ASSERT_TRUE(kept.insert_graph_edge_from_written(*last, *last, "follows"));
         ASSERT_TRUE(write_trajectory_row(
             kept, TrajectoryRow{.id = new_uuid_v4(), .episode_id = *last, .agent_id = "agent-1"}));
       }},
      {"the newest episode rewritten by the store at an older time",
       [&] {
         auto newest = kept.newest_episode_id_since(1000);
         ASSERT_TRUE(newest && *newest);
         auto node = episode("agent-1", 1001);
         node.id = **newest;
         ASSERT_TRUE(kept.write_node(node));
       }},
      {"an episode turned into a fact by the store",
       [&] {
         auto newest = kept.newest_episode_id_since(1000);
         ASSERT_TRUE(newest && *newest);
         auto turned = fact("agent-1", "was an episode");
         turned.id = **newest;
         ASSERT_TRUE(kept.write_node(turned));
       }},
      {"the newest episode deleted by a statement on the store's connection",
       [&] {
         auto newest = kept.newest_episode_id_since(1000);
         ASSERT_TRUE(newest && *newest);
         run("DELETE FROM vesk_graph_nodes WHERE id = " + id_of(**newest));
       }},
      {"the newest episode deleted by id through the store",
       [&] {
         auto newest = kept.newest_episode_id_since(1000);
         ASSERT_TRUE(newest && *newest);
         ASSERT_EQ(delete_graph_nodes(kept, {to_string(**newest)}), 1u);
       }},
      {"an older episode's time raised by a statement on the store's connection",
       [&] {
         run("UPDATE vesk_graph_nodes SET timestamp = 1500 WHERE node_type = 'episode' AND "
             "timestamp = 1001");
       }},
      {"a new episode past a window that held none",
       [&] {
         check(3000);
         new_episode(3005);
       },
       {3000, 3004, 3006, 1000}},
      {"a new episode of a transaction rolled back and begun again",
       [&] {
         new_episode(4000);
         run("ROLLBACK");
         kept.rolled_back();
         run("BEGIN IMMEDIATE");
         kept.keep_reads_in_transaction();
       }},
      {"a new episode of a transaction committed and begun again",
       [&] {
         new_episode(4000);
         ASSERT_TRUE(kept.commit());
         run("BEGIN IMMEDIATE");
         kept.keep_reads_in_transaction();
         new_episode(3900);
       }},
      {"an episode of another connection committed between two transactions",
       [&] {
         new_episode(5000);
         ASSERT_TRUE(kept.commit());
         ASSERT_TRUE(other.write_node(episode("agent-1", 5100)));
         run("BEGIN IMMEDIATE");
         kept.keep_reads_in_transaction();
       },
       {5000, 1000}},
      {"a transaction ended by a statement on the store's connection",
       [&] {
         new_episode(5200);
         run("COMMIT");
         run("DELETE FROM vesk_graph_nodes WHERE timestamp = 5200");
         run("BEGIN IMMEDIATE");
         kept.keep_reads_in_transaction();
       },
       {5000, 1000}},
  };
  run("BEGIN IMMEDIATE");
  kept.keep_reads_in_transaction();
  check(1000);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    for (const auto since : step.sinces) check(since);
  }
  ASSERT_TRUE(kept.commit());
}

// Inside a transaction the store is told of (and past its commit), a listing of a kind is
// taken from the store's own writes rather than read again: after each kind of write it lists
// what the row read lists, node for node and cell for cell, also after the rewrites of its own
// nodes that move a node to the front, keep it in place or tie it with another's time.
TEST_F(GraphStoreTest, AListingFollowsTheStoresWritesInsideATransactionItIsToldOf) {
  auto kept = open_store();
  auto other = open_store();
  const auto run = [&](const std::string& sql) {
    auto done = kept.database().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  };
  const auto id_of = [](const Uuid& id) { return "'" + to_string(id) + "'"; };
  const auto persona = [](std::string trait, std::string agent) {
    auto node = new_persona_node(std::move(trait), 0.5f, {});
    node.agent_id = std::move(agent);
    return node;
  };
  using Cell = GraphMemoryStore::ListedRow::Cell;
  const auto cell = [](velmiros::base::Statement& stmt, int column) {
    switch (stmt.column_type(column)) {
      case velmiros::base::ColumnType::Null:
        return Cell{};
      case velmiros::base::ColumnType::Text:
        return Cell{Cell::Class::text, stmt.column_text(column)};
      default:
        return Cell{Cell::Class::other, {}};
    }
  };
  const auto same_cell = [](const Cell& a, const Cell& b) {
    return a.cell_class == b.cell_class && a.text == b.text;
  };
  // The listing against the rows as the connection reads them now, in the store's order.
  const auto check = [&] {
    auto listed = kept.listed_nodes_by_type("persona");
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->nodes.size(), listed->rows.size());
    auto stmt = kept.database().prepare(
        "SELECT payload, id, rowid, timestamp, project_id, mission_id, feature_id, "
        "conversation_id FROM vesk_graph_nodes WHERE node_type = 'persona' ORDER BY timestamp "
        "DESC");
    ASSERT_TRUE(stmt);
    std::size_t i = 0;
    for (; *stmt->step(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      ASSERT_LT(i, listed->nodes.size());
      const auto payload = stmt->column_text(0);
      auto node = memory_node_from_json(payload);
      ASSERT_TRUE(node);
      EXPECT_EQ(*listed->nodes[i], *node);
      const auto& row = listed->rows[i];
      EXPECT_EQ(row.id_is_node_id, stmt->column_text(1) == to_string(node->id));
      EXPECT_EQ(row.rowid, stmt->column_int64(2));
      if (stmt->column_type(3) == velmiros::base::ColumnType::Integer) {
        EXPECT_EQ(row.timestamp, stmt->column_int64(3));
      } else {
        EXPECT_FALSE(row.timestamp);
      }
      for (int column = 4; column < 8; ++column) {
        const auto& listed_cell = column == 4   ? row.project_id
                                  : column == 5 ? row.mission_id
                                  : column == 6 ? row.feature_id
                                                : row.conversation_id;
        EXPECT_TRUE(same_cell(listed_cell, cell(*stmt, column))) << "column " << column;
      }
      EXPECT_FALSE(row.may_hold_note);
      if (!row.written_payload.empty()) {
        EXPECT_EQ(row.written_payload, payload);
      }
    }
    EXPECT_EQ(i, listed->nodes.size());
  };
  // The snapshot of agent-1 rewritten as the persona pass rewrites it, from a listing.
  const auto evolve = [&] {
    auto listed = kept.listed_nodes_by_type("persona");
    ASSERT_TRUE(listed) << listed.error().text();
    std::size_t index = 0;
    while (index < listed->nodes.size() &&
           !(listed->nodes[index]->agent_id == "agent-1" &&
             std::get<PersonaNode>(listed->nodes[index]->node_type).trait_name ==
                 "axis_evolution_snapshot")) {
      ++index;
    }
    ASSERT_LT(index, listed->nodes.size());
    auto evolved = *listed->nodes[index];
    auto& p = std::get<PersonaNode>(evolved.node_type);
    ++p.evolution_cycle;
    p.last_evolved = "2026-12-31T10:00:0" + std::to_string(p.evolution_cycle % 10) + "Z";
    ASSERT_TRUE(kept.rewrite_listed_node(*listed, index, std::move(evolved)));
  };
  const auto begin = [&] {
    run("BEGIN IMMEDIATE");
    kept.keep_reads_in_transaction();
  };
  const auto snapshot = persona("axis_evolution_snapshot", "agent-1");
  const auto terse = persona("terse", "agent-1");
  auto theirs = persona("axis_evolution_snapshot", "agent-2");
  theirs.project_id = "web";
  for (const auto& node : {snapshot, terse, theirs}) ASSERT_TRUE(kept.write_node(node));
  // Older times than any write of the test makes: a rewrite moves the row to the front.
  run("UPDATE vesk_graph_nodes SET timestamp = 1000 WHERE id = " + id_of(snapshot.id));
  run("UPDATE vesk_graph_nodes SET timestamp = 1002 WHERE id = " + id_of(terse.id));
  run("UPDATE vesk_graph_nodes SET timestamp = 1001 WHERE id = " + id_of(theirs.id));
  // Every row but the snapshot's older than the writes of the test: its rewrite, at the time
  // of the write, ties with none.
  const auto settle = [&] {
    run("UPDATE vesk_graph_nodes SET timestamp = 1003 WHERE node_type = 'persona' AND timestamp "
        "> 2000 AND id <> " +
        id_of(snapshot.id));
  };
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  // Each step's write is followed by the persona pass's rewrite of the snapshot.
  const std::vector<Step> steps = {
      {"nothing but the rewrite", [] {}},
      {"a fact, an episode, an edge and a trajectory row",
       [&] {
         const auto written = episode("agent-1", 1500);
         ASSERT_TRUE(kept.write_new_node(written));
         ASSERT_TRUE(kept.write_new_node(fact("agent-1", "a fact")));
         ASSERT_TRUE(kept.insert_graph_edge_from_written(written.id, snapshot.id, "about"));
         ASSERT_TRUE(write_trajectory_row(
             kept, TrajectoryRow{.id = new_uuid_v4(), .episode_id = written.id, .agent_id = "a"}));
       }},
      {"another row at the snapshot's time",
       [&] {
         run("UPDATE vesk_graph_nodes SET timestamp = (SELECT timestamp FROM vesk_graph_nodes "
             "WHERE id = " +
             id_of(snapshot.id) + ") WHERE id = " + id_of(terse.id));
       }},
      {"a new persona node written by the store",
       [&] { ASSERT_TRUE(kept.write_new_node(persona("curious", "agent-1"))); }},
      {"a persona node rewritten by the store",
       [&] {
         auto changed = theirs;
         std::get<PersonaNode>(changed.node_type).strength = 0.75f;
         ASSERT_TRUE(kept.write_node(changed));
       }},
      {"a persona node turned into a fact by the store",
       [&] {
         auto turned = fact("agent-1", "was a persona");
         turned.id = terse.id;
         ASSERT_TRUE(kept.write_node(turned));
       }},
      {"a persona row's time changed on the store's connection",
       [&] { run("UPDATE vesk_graph_nodes SET timestamp = 1 WHERE id = " + id_of(theirs.id)); }},
      {"a persona row deleted on the store's connection",
       [&] { run("DELETE FROM vesk_graph_nodes WHERE id = " + id_of(theirs.id)); }},
      {"a transaction committed by the store and begun again",
       [&] {
         ASSERT_TRUE(kept.commit());
         begin();
       }},
      {"a transaction rolled back and begun again",
       [&] {
         ASSERT_TRUE(kept.write_new_node(persona("rolled back", "agent-1")));
         run("ROLLBACK");
         kept.rolled_back();
         begin();
       }},
      {"a persona node of another connection committed between two transactions",
       [&] {
         ASSERT_TRUE(kept.commit());
         ASSERT_TRUE(other.write_node(persona("patient", "agent-1")));
         begin();
       }},
      {"a transaction ended by a statement on the store's connection",
       [&] {
         run("COMMIT");
         run("DELETE FROM vesk_graph_nodes WHERE node_type = 'persona' AND id <> " +
             id_of(snapshot.id));
         begin();
       }},
  };
  begin();
  check();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The step begins from a listing kept after a rewrite of the snapshot.
    evolve();
    step.write();
    check();
    check();
    evolve();
    check();
    settle();
    check();
  }
  ASSERT_TRUE(kept.commit());
}

// Inside a transaction the store is told of (and past its commit), a fact counted again is taken
// from the row the store's last count of it wrote rather than read again: after each kind of
// write between two counts, the rows, the node read back and the move of the MCP notes' mark
// are those of a store that reads the row for every count.
TEST_F(GraphStoreTest, ARecountedFactFollowsTheStoresWritesInsideATransactionItIsToldOf) {
  auto kept = open_store();
  auto other = open_store();
  // The same writes, each committed on its own: every count reads the row.
  auto plain_store = open_graph_memory_store(home_.path() / "plain.db");
  ASSERT_TRUE(plain_store) << plain_store.error().text();
  auto& plain = *plain_store;
  const auto run = [](GraphMemoryStore& store, const std::string& sql) {
    auto done = store.database().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  };
  const auto both = [&](const std::function<void(GraphMemoryStore&)>& write) {
    write(kept);
    write(plain);
  };
  const auto start = velmiros::base::now_unix_seconds();
  const auto counted = fact("agent-1", "the build uses ninja", {"topic"});
  const auto where = " WHERE id = '" + to_string(counted.id) + "'";
  const auto begin = [&] {
    run(kept, "BEGIN IMMEDIATE");
    kept.keep_reads_in_transaction();
  };
  const auto tagged_writes = [](GraphMemoryStore& store) {
    const auto mark = store.mcp_notes_mark();
    EXPECT_TRUE(mark);
    return mark ? mark->tagged_writes : 0;
  };
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"nothing but the count", [] {}},
      {"another fact, an episode, an edge and a trajectory row",
       [&] {
         auto written = episode("agent-1", 1500);
         const auto another = fact("agent-1", "another fact");
         both([&](GraphMemoryStore& store) {
           ASSERT_TRUE(store.write_new_node(written));
           ASSERT_TRUE(store.write_new_node(another));
           ASSERT_TRUE(store.insert_graph_edge_from_written(written.id, counted.id, "about"));
           ASSERT_TRUE(write_trajectory_row(
               store,
               TrajectoryRow{.id = written.id, .episode_id = written.id, .agent_id = "agent-1"}));
         });
       }},
      {"the fact rewritten by the store with a note's tag",
       [&] {
         auto read = plain.read_node(counted.id);
         ASSERT_TRUE(read && *read);
         std::get<SemanticNode>((*read)->node_type).tags.push_back("mcp:notes");
         both([&](GraphMemoryStore& store) { ASSERT_TRUE(store.write_node(**read)); });
       }},
      {"the fact's text changed on the store's connection",
       [&] {
         both([&](GraphMemoryStore& store) {
           run(store,
               "UPDATE vesk_graph_nodes SET payload = json_set(payload, "
               "'$.node_type.reference_count', 40)" +
                   where);
         });
       }},
      {"the fact's time changed on the store's connection",
       [&] {
         both([&](GraphMemoryStore& store) {
           run(store, "UPDATE vesk_graph_nodes SET timestamp = 7" + where);
         });
       }},
      {"the fact's kind cell changed on the store's connection",
       [&] {
         both([&](GraphMemoryStore& store) {
           run(store, "UPDATE vesk_graph_nodes SET node_type = 'episode'" + where);
         });
       }},
      {"the fact turned into an episode by the store and back",
       [&] {
         auto read = plain.read_node(counted.id);
         ASSERT_TRUE(read && *read);
         auto turned = episode("agent-1", 1600);
         turned.id = counted.id;
         both([&](GraphMemoryStore& store) {
           ASSERT_TRUE(store.write_node(turned));
           ASSERT_TRUE(store.count_fact_reference(counted.id, 5));
           ASSERT_TRUE(store.write_node(**read));
         });
       }},
      {"a transaction committed by the store and begun again",
       [&] {
         ASSERT_TRUE(kept.commit());
         begin();
       }},
      {"a count rolled back and begun again",
       [&] {
         ASSERT_TRUE(kept.commit());
         begin();
         ASSERT_TRUE(kept.count_fact_reference(counted.id, 6));
         run(kept, "ROLLBACK");
         kept.rolled_back();
         begin();
       }},
      {"the fact rewritten through another connection between two transactions",
       [&] {
         ASSERT_TRUE(kept.commit());
         const std::string rewrite =
             "UPDATE vesk_graph_nodes SET payload = json_set(payload, "
             "'$.node_type.reference_count', 90)" +
             where;
         run(other, rewrite);
         run(plain, rewrite);
         begin();
       }},
      {"a transaction ended by a statement on the store's connection",
       [&] {
         run(kept, "COMMIT");
         both([&](GraphMemoryStore& store) {
           run(store,
               "UPDATE vesk_graph_nodes SET payload = json_set(payload, "
               "'$.node_type.last_referenced_at', 3)" +
                   where);
         });
         begin();
       }},
  };
  both([&](GraphMemoryStore& store) { ASSERT_TRUE(store.write_node(counted)); });
  begin();
  std::uint64_t at = 1'797'842'000;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step follows a count, which the next count may start from.
    both([&](GraphMemoryStore& store) { ASSERT_TRUE(store.count_fact_reference(counted.id, at)); });
    step.write();
    for (int again = 0; again < 2; ++again) {
      ++at;
      const auto kept_before = tagged_writes(kept);
      const auto plain_before = tagged_writes(plain);
      both([&](GraphMemoryStore& store) {
        ASSERT_TRUE(store.count_fact_reference(counted.id, at));
      });
      EXPECT_EQ(tagged_writes(kept) - kept_before, tagged_writes(plain) - plain_before);
      EXPECT_EQ(node_and_search_rows(kept, counted), node_and_search_rows(plain, counted));
      EXPECT_EQ(count(kept, "SELECT count(*) FROM vesk_graph_nodes" + where), 1);
      // A count writes the time it ran in.
      EXPECT_EQ(count(kept, "SELECT timestamp >= " + std::to_string(start) +
                                " FROM vesk_graph_nodes" + where),
                1);
      auto read = kept.read_node(counted.id);
      auto want = plain.read_node(counted.id);
      ASSERT_TRUE(read && *read && want && *want);
      EXPECT_EQ(**read, **want);
    }
  }
  ASSERT_TRUE(kept.commit());
}

// Inside a write transaction the file's data version is read once; however that transaction
// ends (the store's commit, a COMMIT or ROLLBACK run on the connection, a commit that fails), a
// commit of another connection before the next one is seen there: the MCP notes' mark holds
// the version a PRAGMA gives, and kept rows are read again.
TEST_F(GraphStoreTest, AWriteTransactionsDataVersionIsThatOfTheTransactionStillOpen) {
  auto kept = open_store();
  auto other = open_store();
  const auto run = [](GraphMemoryStore& store, const std::string& sql) {
    auto done = store.database().exec(sql);
    EXPECT_TRUE(done) << sql << ": " << done.error().text();
  };
  auto noted = fact("agent-1", "mcp note", {"mcp:capabilities"});
  std::vector<VeskMemoryNode> facts;
  for (int i = 0; i < 20; ++i) {
    facts.push_back(fact("agent-1", "fact " + std::to_string(i)));
    ASSERT_TRUE(kept.write_node(facts.back()));
  }
  ASSERT_TRUE(kept.write_node(noted));
  // Both reads against what a PRAGMA and another connection's read give at the same moment.
  const auto same = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (int again = 0; again < 2; ++again) {
      const auto mark = kept.mcp_notes_mark();
      ASSERT_TRUE(mark);
      EXPECT_EQ(mark->data_version, count(kept, "PRAGMA data_version"));
      auto read = kept.shared_nodes_by_type_since("semantic", 0, 100);
      ASSERT_TRUE(read);
      std::vector<VeskMemoryNode> seen;
      for (const auto& node : *read) seen.push_back(*node);
      // The plain read of the same connection (inside the transaction it sees its writes).
      auto want = kept.query_nodes_by_type_since("semantic", 0, 100);
      ASSERT_TRUE(want);
      ASSERT_EQ(seen.size(), want->size());
      for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(std::get<SemanticNode>(seen[i].node_type).fact,
                  std::get<SemanticNode>((*want)[i].node_type).fact);
        EXPECT_TRUE(seen[i] == (*want)[i]) << i;
      }
    }
  };
  const auto write_inside = [&](const std::string& text) {
    run(kept, "BEGIN IMMEDIATE");
    kept.keep_reads_in_transaction();
    ASSERT_TRUE(kept.write_node(fact("agent-1", text)));
  };
  struct Ending {
    std::string name;
    std::function<void()> end;
  };
  const Ending endings[] = {
      {"the store's commit", [&] { ASSERT_TRUE(kept.commit()); }},
      {"a COMMIT on the connection", [&] { run(kept, "COMMIT"); }},
      {"a ROLLBACK on the connection", [&] { run(kept, "ROLLBACK"); }},
      {"a failed commit, then a ROLLBACK",
       [&] {
         // A deferred foreign key left broken fails the commit and keeps the transaction.
         run(kept, "PRAGMA defer_foreign_keys = ON");
         ASSERT_TRUE(
             kept.database().exec("INSERT INTO vesk_graph_edges (from_id, to_id, label) VALUES "
                                  "('missing-a', 'missing-b', 'follows')"));
         EXPECT_FALSE(kept.database().exec("COMMIT"));
         if (kept.database().in_transaction()) run(kept, "ROLLBACK");
       }},
  };
  same("written");
  for (const auto& ending : endings) {
    for (int round = 0; round < 2; ++round) {
      const std::string step = ending.name + " " + std::to_string(round);
      write_inside("before " + step);
      same("inside, before " + step);
      ending.end();
      // Another connection changes a kept row and the note between the two transactions.
      std::get<SemanticNode>(facts[round].node_type).fact = "changed elsewhere after " + step;
      ASSERT_TRUE(other.write_node(facts[round]));
      std::get<SemanticNode>(noted.node_type).fact = "note changed after " + step;
      ASSERT_TRUE(other.write_node(noted));
      write_inside("after " + step);
      same("inside, after " + step);
      ASSERT_TRUE(kept.commit());
      same("after " + step);
    }
  }
}

// The parsed nodes are found by a payload's length and ends: a payload that changed only in its
// middle, keeping its length, is still read afresh (written through the same store and through
// another connection), and each read answers what a connection of its own reads.
TEST_F(GraphStoreTest, APayloadChangedOnlyInItsMiddleIsReadAfresh) {
  auto kept = open_store();
  auto other = open_store();
  auto node = fact("agent-1", std::string(200, 'a') + "0" + std::string(200, 'b'));
  auto event = episode("agent-1", 1000);
  std::get<EpisodicNode>(event.node_type).tools_invoked = {std::string(200, 'c') + "0" +
                                                           std::string(200, 'd')};
  ASSERT_TRUE(kept.write_node(node));
  ASSERT_TRUE(kept.write_node(event));
  auto same = [&](std::string_view step) {
    auto fresh = open_store();
    auto facts = kept.shared_nodes_by_type_since("semantic", 0, 10);
    auto want_facts = fresh.query_nodes_by_type_since("semantic", 0, 10);
    ASSERT_TRUE(facts && want_facts) << step;
    ASSERT_EQ(facts->size(), 1u) << step;
    EXPECT_EQ(*facts->front(), want_facts->front()) << step;
    auto episodes = kept.shared_recent_episodes_since(0, 10);
    auto want_episodes = fresh.recent_episodes_since(0, 10);
    ASSERT_TRUE(episodes && want_episodes) << step;
    ASSERT_EQ(episodes->size(), 1u) << step;
    EXPECT_EQ(*episodes->front(), want_episodes->front()) << step;
    auto looked_up = kept.read_shared_node(node.id);
    auto plain = fresh.read_node(node.id);
    ASSERT_TRUE(looked_up && *looked_up && plain && *plain) << step;
    EXPECT_EQ(**looked_up, **plain) << step;
  };
  same("written");
  for (char digit : {'1', '2', '3'}) {
    std::get<SemanticNode>(node.node_type).fact[200] = digit;
    std::get<EpisodicNode>(event.node_type).tools_invoked[0][200] = digit;
    auto& writer = digit == '2' ? other : kept;
    ASSERT_TRUE(writer.write_node(node));
    ASSERT_TRUE(writer.write_node(event));
    same(std::string("changed to ") + digit);
  }
}

// A graph file made elsewhere in UTF-16 reads its payloads as UTF-8, through the parsed nodes
// as through a plain read.
TEST_F(GraphStoreTest, AUtf16FileReadsItsNodesAsUtf8) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto db = velmiros::base::Database::open(db_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA encoding = 'UTF-16le'"));
    ASSERT_TRUE(db->exec("CREATE TABLE made_elsewhere (x)"));
  }
  auto store = open_store();
  auto node = fact("agent-1", "Grüße aus Köln, 東京 und zurück");
  ASSERT_TRUE(store.write_node(node));
  auto shared = store.shared_nodes_by_type_since("semantic", 0, 10);
  auto plain = store.query_nodes_by_type_since("semantic", 0, 10);
  ASSERT_TRUE(shared && plain);
  ASSERT_EQ(shared->size(), 1u);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(*shared->front(), plain->front());
  EXPECT_EQ(std::get<SemanticNode>(shared->front()->node_type).fact,
            std::get<SemanticNode>(node.node_type).fact);
}

// A commit that leaves a long write-ahead log leaves its checkpoint to the checkpoint thread;
// the log still starts over once it is checkpointed, so it does not grow with every commit.
TEST_F(GraphStoreTest, LongLogsAreCheckpointedAwayFromTheirCommits) {
  auto store = open_store();
  const auto log = std::filesystem::path(db_path().string() + "-wal");
  int written = 0;
  auto commit_batch = [&] {
    ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < 40; ++i, ++written) {
      ASSERT_TRUE(store.write_node(
          fact("agent-1", "fact " + std::to_string(written) + " " + std::string(3000, 'x'))));
    }
    ASSERT_TRUE(store.database().exec("COMMIT"));
  };
  int batches = 0;
  while (std::filesystem::file_size(log) < 1100u * 4096u) {
    commit_batch();
    ++batches;
    ASSERT_LT(batches, 400);
  }
  const auto first_size = std::filesystem::file_size(log);
  const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ASSERT_TRUE(graph_checkpoints_done_by(wait));
  // As many commits again: written from the log's start, not after its end.
  for (int i = 0; i < batches; ++i) commit_batch();
  EXPECT_LT(std::filesystem::file_size(log), first_size + first_size / 2);
  ASSERT_TRUE(
      graph_checkpoints_done_by(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  auto fresh = open_store();
  EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM vesk_graph_nodes"), written);
  auto check = fresh.database().prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  auto row = check->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(check->column_text(0), "ok");
}

// The reads by kind answer what the statement with the kind bound as a value answers, in the
// same order (ties of time included), for every kind and for texts that name no kind.
TEST_F(GraphStoreTest, ReadsByKindAnswerAsTheBoundKindAnswers) {
  auto store = open_store();
  std::vector<VeskMemoryNode> nodes;
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(episode("agent-1", 100 + i / 2));
    nodes.push_back(failure("agent-1", "failed " + std::to_string(i), 100 + i / 2));
    nodes.push_back(fact("agent-1", "fact " + std::to_string(i)));
    auto persona = new_persona_node("trait " + std::to_string(i), 0.5f, {});
    persona.agent_id = "agent-1";
    nodes.push_back(persona);
  }
  for (const auto& node : nodes) ASSERT_TRUE(store.write_node(node));
  // Facts and persona nodes are stamped with the time of their write: two pairs of equal times.
  ASSERT_TRUE(store.database().exec(
      "UPDATE vesk_graph_nodes SET timestamp = 100 + (rowid % 2) WHERE node_type IN "
      "('semantic', 'persona')"));
  const auto bound_ids = [&](std::string_view sql, const std::vector<std::string>& texts,
                             const std::vector<std::int64_t>& numbers) {
    auto stmt = store.database().prepare(sql);
    EXPECT_TRUE(stmt);
    int at = 1;
    for (const auto& t : texts) EXPECT_TRUE(stmt->bind_text(at++, t));
    for (auto n : numbers) EXPECT_TRUE(stmt->bind_int64(at++, n));
    std::vector<std::string> ids;
    while (*stmt->step()) ids.push_back(stmt->column_text(0));
    return ids;
  };
  const auto ids_of = [](const std::vector<VeskMemoryNode>& read) {
    std::vector<std::string> ids;
    for (const auto& node : read) ids.push_back(to_string(node.id));
    return ids;
  };
  for (const std::string kind : {"episode", "failure", "semantic", "persona", "procedural",
                                 "Semantic", "semantic' OR 'x' = 'x", ""}) {
    auto all = store.query_nodes_by_type(kind);
    ASSERT_TRUE(all) << kind;
    EXPECT_EQ(ids_of(*all),
              bound_ids("SELECT id FROM vesk_graph_nodes WHERE node_type = ?1 ORDER BY timestamp "
                        "DESC",
                        {kind}, {}))
        << kind;
    for (std::int64_t limit : {1, 3, 10}) {
      auto since = store.query_nodes_by_type_since(kind, 101, limit);
      ASSERT_TRUE(since) << kind;
      EXPECT_EQ(ids_of(*since),
                bound_ids("SELECT id FROM vesk_graph_nodes WHERE node_type = ?1 AND timestamp >= "
                          "?2 ORDER BY timestamp DESC LIMIT ?3",
                          {kind}, {101, limit}))
          << kind << " " << limit;
    }
  }
  EXPECT_EQ(store.query_nodes_by_type("semantic")->size(), 4u);
}

// Edges and trajectory rows are stored as a plain INSERT OR REPLACE stores them: new rows, a
// row written again with other values (which takes a new rowid), and a refused row.
TEST_F(GraphStoreTest, EdgesAndTrajectoryRowsAreStoredAsAReplacingInsertStoresThem) {
  auto store = open_store();
  std::vector<VeskMemoryNode> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(episode("agent-1", 10 + i));
    ASSERT_TRUE(store.write_node(nodes.back()));
  }
  const auto rows = [&](const std::string& sql) {
    auto stmt = store.database().prepare(sql);
    EXPECT_TRUE(stmt);
    std::vector<std::string> out;
    while (*stmt->step()) {
      std::string line;
      for (int c = 0; c < stmt->column_count(); ++c) {
        line += (stmt->column_is_null(c) ? std::string("NULL") : stmt->column_text(c)) + "|";
      }
      out.push_back(line);
    }
    return out;
  };
  struct Edge {
    int from, to;
    std::string label;
    float weight;
    std::optional<std::string> metadata;
  };
  const std::vector<Edge> edges = {{0, 1, "follows", 1.0f, std::nullopt},
                                   {1, 2, "follows", 0.5f, "{\"a\":1}"},
                                   {0, 1, "follows", 0.25f, "{\"b\":2}"},
                                   {0, 1, "FOLLOWS", 1.0f, std::nullopt},
                                   {1, 2, "follows", 0.5f, "{\"a\":1}"}};
  const std::string edge_rows = "SELECT rowid, * FROM vesk_graph_edges ORDER BY rowid";
  std::vector<std::vector<std::string>> stored;
  for (const auto& e : edges) {
    ASSERT_TRUE(store.insert_edge(nodes[e.from].id, nodes[e.to].id, e.label, e.weight, e.metadata));
    stored.push_back(rows(edge_rows));
  }
  const auto missing = new_uuid_v4();
  auto refused = store.insert_edge(nodes[0].id, missing, "follows");
  ASSERT_FALSE(refused);
  // The same steps through the replacing statement alone, on a fresh table (so that rowids
  // start where the first run's started).
  auto& plain = store;
  ASSERT_TRUE(plain.database().exec("DROP TABLE vesk_graph_edges"));
  ASSERT_TRUE(ensure_graph_schema(plain.database()));
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    auto stmt = plain.database().prepare(
        "INSERT OR REPLACE INTO vesk_graph_edges (from_id, to_id, label, weight, metadata) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, to_string(nodes[e.from].id)));
    ASSERT_TRUE(stmt->bind_text(2, to_string(nodes[e.to].id)));
    ASSERT_TRUE(stmt->bind_text(3, e.label));
    ASSERT_TRUE(stmt->bind_double(4, e.weight));
    ASSERT_TRUE(e.metadata ? stmt->bind_text(5, *e.metadata) : stmt->bind_null(5));
    ASSERT_TRUE(stmt->run());
    EXPECT_EQ(rows(edge_rows), stored[i]) << "edge step " << i;
  }
  auto plain_refused = plain.database().exec(
      "INSERT OR REPLACE INTO vesk_graph_edges (from_id, to_id, label) VALUES ('" +
      to_string(nodes[0].id) + "', '" + to_string(missing) + "', 'follows')");
  ASSERT_FALSE(plain_refused);
  EXPECT_EQ(refused.error().text(), plain_refused.error().text());

  // A trajectory row written again under its id holds the new values, once, under a new rowid.
  TrajectoryRow row;
  row.id = new_uuid_v4();
  row.episode_id = nodes[0].id;
  row.agent_id = "agent-1";
  row.session_id = "s";
  row.recorded_at = 5;
  row.duration_ms = 1;
  ASSERT_TRUE(write_trajectory_row(store, row));
  TrajectoryRow other = row;
  other.id = new_uuid_v4();
  ASSERT_TRUE(write_trajectory_row(store, other));
  row.duration_ms = 2;
  row.episode_id = nodes[1].id;
  ASSERT_TRUE(write_trajectory_row(store, row));
  EXPECT_EQ(
      rows("SELECT rowid, id, episode_id, duration_ms FROM vesk_trajectories ORDER BY rowid"),
      (std::vector<std::string>{"2|" + to_string(other.id) + "|" + to_string(nodes[0].id) + "|1|",
                                "3|" + to_string(row.id) + "|" + to_string(nodes[1].id) + "|2|"}));
  row.episode_id = missing;
  EXPECT_FALSE(write_trajectory_row(store, row));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_trajectories"), 2);
}

// An edge from a node just written, looked for at its target only inside the transaction that
// wrote it, is stored or refused as the edge checked at both ends is, with the same error.
TEST_F(GraphStoreTest, AnEdgeFromAWrittenNodeIsCheckedAsAnEdgeCheckedAtBothEnds) {
  struct Case {
    std::string name;
    bool in_transaction;
    bool source_stored;  // outside a transaction the source may be gone since its write
    bool target_stored;
  };
  const std::vector<Case> cases = {
      {"both ends, in the transaction", true, true, true},
      {"no target, in the transaction", true, true, false},
      {"both ends, no transaction", false, true, true},
      {"no target, no transaction", false, true, false},
      {"no source, no transaction", false, false, true},
      {"neither end, no transaction", false, false, false},
  };
  const auto edges = [](GraphMemoryStore& store) {
    std::vector<std::string> out;
    auto stmt = store.database().prepare(
        "SELECT from_id, to_id, label, weight, metadata IS NULL FROM vesk_graph_edges ORDER BY "
        "from_id, to_id, label");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) {
      out.push_back(stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + stmt->column_text(2) +
                    "|" + stmt->column_text(3) + "|" + stmt->column_text(4));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> outcomes;
    std::vector<std::vector<std::string>> stored;
    const auto source = fact("agent-1", "source");
    const auto target = episode("agent-1", 10);
    for (const bool from_written : {false, true}) {
      auto store = open_store();
      ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes"));
      if (c.in_transaction) {
        ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
      }
      if (c.source_stored) {
        ASSERT_TRUE(store.write_node(source));
      }
      if (c.target_stored) {
        ASSERT_TRUE(store.write_node(target));
      }
      auto done = from_written
                      ? store.insert_graph_edge_from_written(source.id, target.id, "trajectory_of")
                      : store.insert_graph_edge_checked(source.id, target.id, "trajectory_of");
      outcomes.push_back(done ? std::string("stored") : done.error().text());
      stored.push_back(edges(store));
      if (c.in_transaction) {
        ASSERT_TRUE(store.commit());
      }
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
    EXPECT_EQ(stored[1], stored[0]);
  }
}

// Inside the transaction the edge from a written node is inserted first and its target looked
// up only when the insert fails: the outcome, the error, the edges and the transaction left are
// those of the target looked up first, whether the connection enforces foreign keys or not.
TEST_F(GraphStoreTest, AnEdgeFromAWrittenNodeInsertedFirstEndsAsWithItsTargetLookedUpFirst) {
  struct Case {
    std::string name;
    bool foreign_keys;
    bool source_stored;
    bool target_stored;
    bool edge_stored;  // the same edge there already, of another weight
  };
  const std::vector<Case> cases = {
      {"both ends", true, true, true, false},
      {"both ends, the edge there", true, true, true, true},
      {"no target", true, true, false, false},
      {"no source", true, false, true, false},
      {"neither end", true, false, false, false},
      {"both ends, keys off", false, true, true, false},
      {"no target, keys off", false, true, false, false},
      {"no source, keys off", false, false, true, false},
  };
  const auto rows = [](GraphMemoryStore& store) {
    std::vector<std::string> out;
    auto stmt = store.database().prepare(
        "SELECT 'edge', from_id, to_id, label, weight FROM vesk_graph_edges UNION ALL SELECT "
        "'node', id, node_type, '', 0 FROM vesk_graph_nodes ORDER BY 1, 2, 3, 4");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) {
      out.push_back(stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + stmt->column_text(2) +
                    "|" + stmt->column_text(3) + "|" + stmt->column_text(4));
    }
    return out;
  };
  // The edge as it was written before: its target looked up, then the edge inserted.
  const auto looked_up_first = [](GraphMemoryStore& store, const Uuid& from,
                                  const Uuid& to) -> StoreResult<void> {
    auto target = store.node_exists(to);
    if (!target) return std::unexpected(target.error());
    if (!*target)
      return std::unexpected(StoreError::not_found(
          "insert_graph_edge_checked: missing target node row " + to_string(to)));
    return store.insert_edge(from, to, "trajectory_of");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = episode("agent-1", 20);
    const auto target = episode("agent-1", 10);
    std::vector<std::string> outcomes;
    std::vector<std::vector<std::string>> stored;
    for (const bool inserted_first : {false, true}) {
      auto store = open_store();
      ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes"));
      if (!c.foreign_keys) {
        ASSERT_TRUE(store.database().exec("PRAGMA foreign_keys = OFF"));
      }
      ASSERT_TRUE(store.database().exec("BEGIN IMMEDIATE"));
      if (c.source_stored) {
        ASSERT_TRUE(store.write_node(source));
      }
      if (c.target_stored) {
        ASSERT_TRUE(store.write_node(target));
      }
      if (c.edge_stored) {
        ASSERT_TRUE(store.insert_edge(source.id, target.id, "trajectory_of", 0.25f));
      }
      auto done = inserted_first
                      ? store.insert_graph_edge_from_written(source.id, target.id, "trajectory_of")
                      : looked_up_first(store, source.id, target.id);
      outcomes.push_back(done ? std::string("stored") : done.error().text());
      // A failed insert took only itself back: the nodes written before it stay, to be
      // committed.
      EXPECT_TRUE(store.database().in_transaction());
      ASSERT_TRUE(store.commit());
      stored.push_back(rows(store));
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
    EXPECT_EQ(stored[1], stored[0]);
  }
}

TEST_F(GraphStoreTest, TrajectoryRowsListByAgentAndTime) {
  auto store = open_store();
  VeskMemoryNode turn = episode("agent-1", 1);
  ASSERT_TRUE(store.write_node(turn));
  TrajectoryRow row;
  row.episode_id = turn.id;
  row.agent_id = "agent-1";
  row.session_id = "s";
  row.outcome = TrajectoryOutcome::Failure;
  row.fitness_delta = 0.1f;
  row.frame_vars = *velmiros::document::parse_json(R"({"k":1})");
  row.steps.push_back(TrajectoryStep{"t1", 5, "builtin", "shell", {}, {}, 7, false, "boom"});
  for (std::int64_t t : {100, 200, 300}) {
    row.id = new_uuid_v4();
    row.recorded_at = t;
    ASSERT_TRUE(write_trajectory_row(store, row));
  }
  row.id = new_uuid_v4();
  row.agent_id = "agent-2";
  row.recorded_at = 900;
  ASSERT_TRUE(write_trajectory_row(store, row));
  EXPECT_EQ(count(store,
                  "SELECT COUNT(*) FROM vesk_trajectories WHERE outcome_json = "
                  "'\"failure\"'"),
            4);

  auto listed = list_trajectories(store, "agent-1", 200, 10);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().recorded_at, 300);
  EXPECT_EQ(listed->front().fitness_delta, 0.1f);
  EXPECT_EQ(listed->front().steps, row.steps);
  EXPECT_EQ(listed->front().frame_vars, row.frame_vars);
  EXPECT_EQ(list_trajectories(store, "agent-1", std::nullopt, 0)->size(), 1u);
  // The API's form: byte-ordered keys, absent optionals left out, the delta widened.
  TrajectoryRow bare = listed->front();
  bare.graph_trajectory_node_id.reset();
  bare.frame_vars.reset();
  bare.steps.clear();
  const auto listing = trajectory_rows_to_json_value({bare, listed->front()});
  EXPECT_EQ(listing[0].dump(),
            R"({"agent_id":"agent-1","duration_ms":0,"episode_id":")" + to_string(turn.id) +
                R"(","fitness_delta":0.10000000149011612,"id":")" + to_string(bare.id) +
                R"(","outcome":"failure","recorded_at":300,"session_id":"s","steps":[]})");
  EXPECT_EQ(listing[1]["frame_vars"], (nlohmann::json{{"k", 1}}));
  bare.fitness_delta = std::numeric_limits<float>::quiet_NaN();
  const auto no_number = trajectory_rows_to_json_value({bare})[0];
  ASSERT_TRUE(no_number.contains("fitness_delta"));
  EXPECT_TRUE(no_number["fitness_delta"].is_null());

  // A row for an episode the store does not hold fails on the foreign key; a broken steps
  // column fails the listing naming the column.
  row.episode_id = new_uuid_v4();
  EXPECT_FALSE(write_trajectory_row(store, row));
  ASSERT_TRUE(
      store.database().exec("UPDATE vesk_trajectories SET steps_json = '{}', "
                            "duration_ms = -5 WHERE recorded_at = 100"));
  EXPECT_EQ(list_trajectories(store, "agent-1", std::nullopt, 10).error().text(),
            "Invalid column type Text at index: 10, name: steps_json");
  // Deleting the episode deletes its rows.
  ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes WHERE id = '" +
                                    to_string(turn.id) + "'"));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_trajectories WHERE agent_id = 'agent-1'"), 0);
}

// The goal text read every turn is kept while nothing may have changed its node: after each
// change below, read twice through the same store, it is the text a freshly opened store reads.
TEST_F(GraphStoreTest, TheSessionGoalTextFollowsEveryChangeOfItsNode) {
  auto store = open_store();
  auto other = open_store();
  const Uuid id = session_goal_node_id("agent-1");
  const std::string id_text = "'" + to_string(id) + "'";
  const auto run = [&](GraphMemoryStore& on, const std::string& sql) {
    auto done = on.database().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"no goal yet", [] {}},
      {"another agent's goal set",
       [&] { ASSERT_TRUE(refresh_session_goal(store, "agent-2", "not mine")); }},
      {"the goal set by the store",
       [&] { ASSERT_TRUE(refresh_session_goal(store, "agent-1", "ship it")); }},
      {"its counters written",
       [&] { ASSERT_TRUE(record_session_goal_tool_calls(store, "agent-1", 3)); }},
      {"the goal changed by another connection",
       [&] { ASSERT_TRUE(refresh_session_goal(other, "agent-1", "ship it today")); }},
      {"the goal's text changed on the store's connection",
       [&] {
         run(store,
             "UPDATE vesk_graph_nodes SET payload = replace(payload, 'today', 'now') "
             "WHERE id = " +
                 id_text);
       }},
      {"the goal rewritten by the store",
       [&] {
         auto node = store.read_node(id);
         ASSERT_TRUE(node && *node);
         std::get<SemanticNode>((**node).node_type).fact = "ship it tomorrow";
         ASSERT_TRUE(store.write_node(**node));
       }},
      {"the goal deleted by another connection",
       [&] { run(other, "DELETE FROM vesk_graph_nodes WHERE id = " + id_text); }},
      {"the goal set again by the store",
       [&] { ASSERT_TRUE(refresh_session_goal(store, "agent-1", "start over")); }},
      {"the goal deleted on the store's connection",
       [&] { run(store, "DELETE FROM vesk_graph_nodes WHERE id = " + id_text); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto fresh = open_store();
    const auto want = read_session_goal_node(fresh, "agent-1");
    ASSERT_TRUE(want) << want.error().text();
    for (int read = 0; read < 2; ++read) {
      const auto text = read_session_goal_node(store, "agent-1");
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, *want) << read;
    }
  }
}

TEST_F(GraphStoreTest, SessionGoalKeepsItsCountersAndOtherPluginData) {
  struct Case {
    std::uint32_t tools, turns;
    std::uint8_t progress, effort, outcome;
  };
  for (const Case& c : {Case{0, 0, 0, 0, 0}, Case{5, 3, 60, 60, 51}, Case{20, 5, 95, 95, 92},
                        Case{4'000'000'000u, 1, 95, 95, 92}}) {
    auto p = session_goal_percentages({c.tools, c.turns});
    EXPECT_EQ(p.progress_pct, c.progress);
    EXPECT_EQ(p.effort_pct, c.effort);
    EXPECT_EQ(p.outcome_pct, c.outcome);
  }
  auto store = open_store();
  const Uuid id = session_goal_node_id("agent-1");
  EXPECT_EQ(session_goal_node_id("agent-1"), id);
  EXPECT_NE(session_goal_node_id("agent-2"), id);
  ASSERT_TRUE(update_session_goal_progress(store, "agent-1", id, "ship it", std::nullopt));
  VeskMemoryNode stored = **store.read_node(id);
  stored.plugin_data = *velmiros::document::parse_json(R"({"other":1})");
  ASSERT_TRUE(store.write_node(stored));
  const auto progress = session_goal_percentages({5, 3});
  ASSERT_TRUE(update_session_goal_progress(store, "agent-1", id, "ship it now", progress));
  auto node = **store.read_node(id);
  EXPECT_EQ(std::get<SemanticNode>(node.node_type).fact, "ship it now");
  EXPECT_EQ(read_session_goal_progress(node.plugin_data), progress);
  EXPECT_EQ(
      compact_text(*node.plugin_data),
      R"({"other":1,"session_goal_progress_v1":{"assistant_turns":3,"effort_pct":60,"outcome_pct":51,"progress_pct":60,"tool_calls_total":5}})");
  // Unreadable or partial records read as the default; the array form is accepted.
  for (
      const auto* text :
      {R"({"session_goal_progress_v1":{"tool_calls_total":1}})",
       R"({"session_goal_progress_v1":{"tool_calls_total":1,"assistant_turns":1,"progress_pct":300}})",
       R"([1])"}) {
    EXPECT_EQ(read_session_goal_progress(*velmiros::document::parse_json(text)),
              SessionGoalProgress{});
  }
  EXPECT_EQ(read_session_goal_progress(
                *velmiros::document::parse_json(R"({"session_goal_progress_v1":[3,2]})")),
            (SessionGoalProgress{3, 2}));
}

TEST_F(GraphStoreTest, SnapshotsImportWholeOrNotAtAllAndExportBack) {
  auto store = open_store();
  VeskMemoryNode a = fact("agent-1", "a");
  VeskMemoryNode b = fact("agent-1", "b");
  VeskMemoryNode foreign = fact("agent-2", "c");
  GraphSnapshot snapshot;
  snapshot.agent_id = "agent-1";
  snapshot.nodes = {a, b, foreign};
  snapshot.edges = {{a.id, b.id, "NEXT", 0.1f, *velmiros::document::parse_json(R"({"w": [1]})")},
                    {a.id, foreign.id, "SEES", 1.0f, std::nullopt}};

  // A broken snapshot (an edge to a node nobody holds) leaves the graph as it was.
  GraphSnapshot broken = snapshot;
  broken.edges.push_back({b.id, new_uuid_v4(), "LOST", 1.0f, std::nullopt});
  auto refused = import_graph_snapshot(store, broken);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_graph_nodes"), 0);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_nodes_fts"), 0);

  GraphSnapshot old_version = snapshot;
  old_version.schema_version = "0.9";
  EXPECT_EQ(import_graph_snapshot(store, old_version).error().message(),
            "unsupported snapshot schema_version '0.9'; expected '1.0'");

  // The snapshot travels as JSON text; importing it twice changes nothing the second time.
  auto read_back = graph_snapshot_from_json(graph_snapshot_to_json(snapshot));
  ASSERT_TRUE(read_back) << read_back.error().message;
  ASSERT_TRUE(import_graph_snapshot(store, *read_back));
  ASSERT_TRUE(import_graph_snapshot(store, *read_back));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_graph_nodes"), 3);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vesk_graph_edges WHERE metadata = '{\"w\":[1]}'"),
            1);
  EXPECT_EQ(search_nodes_fts(store, "agent-2", "c", std::nullopt, 5)->size(), 1u);

  auto exported = export_agent_graph(store, "agent-1");
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(exported->schema_version, "1.0");
  EXPECT_EQ(exported->nodes.size(), 2u);
  ASSERT_EQ(exported->edges.size(), 1u);
  EXPECT_EQ(exported->edges.front(), snapshot.edges.front());

  // With enforcement off an edge to a missing node is kept, and the check reports it.
  VeskMemoryNode lonely = fact("agent-1", "lonely");
  GraphSnapshot dangling;
  dangling.agent_id = "agent-1";
  dangling.nodes = {lonely};
  const Uuid nowhere = new_uuid_v4();
  dangling.edges = {{b.id, nowhere, "LOST", 1.0f, std::nullopt}};
  ASSERT_TRUE(import_graph_snapshot(store, dangling, true));
  auto report = check_agent_graph(store, "agent-1");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(report->is_valid);
  EXPECT_EQ(report->node_count, 3u);
  EXPECT_EQ(report->edge_count, 3u);
  EXPECT_EQ(report->cross_agent_edges, 1u);
  EXPECT_EQ(report->orphan_nodes, std::vector<std::string>{to_string(lonely.id)});
  ASSERT_EQ(report->dangling_edges.size(), 1u);
  EXPECT_EQ(graph_validation_failure_text(*report), "graph validation failed before turn; " +
                                                        to_string(b.id) + " -> " +
                                                        to_string(nowhere) + " [LOST]");
  auto empty = check_agent_graph(store, "nobody");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_valid);
  EXPECT_EQ(empty->node_count, 0u);
}

// An export that keeps the texts of the agent's previous one writes what the export of the
// whole snapshot writes, export after export, as nodes and edges come, change and go; a read
// that fails opens no stream and fails as the snapshot's read fails. The graph grows large
// enough midway for its nodes to be kept by digest, then past what the process keeps, and
// small again at the end.
TEST_F(GraphStoreTest, ExportsKeepingTheirTextsWriteWhatTheWholeSnapshotWrites) {
  auto store = open_store();
  auto texts = new_snapshot_texts();
  // The texts kept are the first agent's, unless a step hands them to the second one first.
  const auto same = [&](std::string_view step, bool kept_for_both = false) {
    for (const char* agent : {"agent-2", "agent-1", "agent-2"}) {
      auto* kept = kept_for_both || std::string_view(agent) == "agent-1" ? texts.get() : nullptr;
      auto other = new_snapshot_texts();
      std::ostringstream want, got;
      auto snapshot = export_agent_graph(store, agent);
      bool opened = false;
      auto written =
          write_agent_graph_indented(store, agent, kept ? *kept : *other, [&]() -> std::ostream& {
            opened = true;
            return got;
          });
      ASSERT_EQ(written.has_value(), snapshot.has_value()) << step << " " << agent;
      if (!snapshot) {
        EXPECT_EQ(written.error(), snapshot.error()) << step;
        EXPECT_FALSE(opened) << step;
        continue;
      }
      write_graph_snapshot_indented(*snapshot, want);
      EXPECT_EQ(without_time(got.str()), without_time(want.str())) << step << " " << agent;
      EXPECT_NE(got.str().find("\"exported_at\": \"20"), std::string::npos) << step;
    }
  };
  same("no nodes");
  auto a = fact("agent-1", "line one\nline \"two\" \u00e9", {"x", "y"});
  auto b = episode("agent-1", 1'700'000'000);
  auto c = failure("agent-1", "exit 1\ttab", 1'700'000'001);
  auto d = fact("agent-2", "another agent's");
  for (const auto* node : {&a, &b, &c, &d}) ASSERT_TRUE(store.write_node(*node));
  ASSERT_TRUE(store.insert_edge(a.id, b.id, "NEXT", 0.1f, R"({"w": [1, 2.5], "n": -3})"));
  ASSERT_TRUE(store.insert_edge(b.id, c.id, "CAUSED"));
  ASSERT_TRUE(store.insert_edge(a.id, d.id, "ACROSS"));
  same("nodes and edges");
  // Texts and numbers of every kind, in nodes the store writes (whose payloads are its own
  // texts of them) and in payloads of the same nodes written by hand in another form.
  namespace doc = velmiros::document;
  auto told = episode("agent-1", -1'700'000'003);
  auto& told_episode = std::get<EpisodicNode>(told.node_type);
  told_episode.user_message = std::string("\x01\x1f\x7f \\ \"q\" / \b\f\r\n\t end");
  told_episode.assistant_response = "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 caf\xc3\xa9";
  told_episode.vitals_trust = 0.55f;
  told_episode.tool_calls = {"", "shell"};
  told_episode.trace_event = *doc::parse_json(
      R"({"z": [1, -2, 2.0, -0.0, 0.1, 1e300, 1.5e-7, 18446744073709551615, -9223372036854775808],)"
      R"( "a": {"y": null, "x": [{}, [], "\u00e9\ud83d\ude00"], "B": true}, "": "empty key",)"
      R"( "k\n": "escaped key"})");
  told.importance_score = 0.3f;
  told.project_id = "project \xc3\xa9";
  told.plugin_data = doc::Value(doc::Table{
      {"when", doc::Value(doc::DateTimeText{"1979-05-27T07:32:00Z"})},
      {"deep", doc::Value(doc::Array{doc::Value(doc::Array{doc::Value(doc::Table{
                   {"d", doc::Value(std::int64_t{-7})}, {"c", doc::Value(12.25)}})})})}});
  VeskMemoryNode trait;
  trait.id = new_uuid_v4();
  trait.memory_category = MemoryCategory::Persona;
  trait.agent_id = "agent-1";
  PersonaNode persona;
  persona.trait_name = "axis \"snapshot\"";
  persona.strength = 0.7f;
  persona.axis_scores = {{"Verbosity", 0.1f}, {"Curiosity", 1.0f}, {"\xc3\xa9", 0.333f}};
  trait.node_type = persona;
  for (const auto* node : {&told, &trait}) ASSERT_TRUE(store.write_node(*node));
  same("nodes of every kind of text and number");
  // The same nodes in payloads that are not the store's own texts of them: members out of
  // order and escaped otherwise, a default left out.
  for (const auto* node : {&told, &trait}) {
    auto payload = memory_node_to_json(*node);
    auto value = doc::parse_json(payload);
    ASSERT_TRUE(value);
    auto& table = value->as_table();
    std::reverse(table.begin(), table.end());
    std::erase_if(table, [](const auto& entry) { return entry.first == "importance_score"; });
    auto other = doc::to_ordered_json(*value).dump(-1, ' ', true);
    ASSERT_NE(other, payload);
    auto update =
        store.database().prepare("UPDATE vesk_graph_nodes SET payload = ?1 WHERE id = ?2");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind_text(1, other));
    ASSERT_TRUE(update->bind_text(2, to_string(node->id)));
    ASSERT_TRUE(update->run());
  }
  same("the same nodes in other forms");
  for (const auto* node : {&told, &trait}) ASSERT_TRUE(store.write_node(*node));
  same("the same again");
  // Filler of the first agent's, over a MiB of payloads.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(store.write_node(fact("agent-1", std::string(4000, 'f') + std::to_string(i))));
  }
  same("a large graph");
  same("a large graph again");
  std::get<SemanticNode>(a.node_type).reference_count = 7;
  ASSERT_TRUE(store.write_node(a));
  ASSERT_TRUE(store.insert_edge(b.id, c.id, "CAUSED", 0.5f, R"({"why": "changed"})"));
  auto e = episode("agent-1", 1'700'000'005);
  ASSERT_TRUE(store.write_node(e));
  ASSERT_TRUE(store.insert_edge(e.id, b.id, "follows"));
  same("a node and an edge changed, a node and an edge added");
  ASSERT_TRUE(
      store.database().exec("DELETE FROM vesk_graph_nodes WHERE id = '" + to_string(c.id) + "'"));
  same("a node removed with its edge");
  ASSERT_TRUE(
      store.database().exec("UPDATE vesk_graph_edges SET metadata = '{' WHERE label = 'follows'"));
  same("an edge whose metadata no longer reads");
  ASSERT_TRUE(store.database().exec("UPDATE vesk_graph_edges SET metadata = NULL"));
  ASSERT_TRUE(store.database().exec(
      "UPDATE vesk_graph_nodes SET payload = json_set(payload, '$.node_type.fact', 'x') WHERE "
      "id = '" +
      to_string(a.id) + "'"));
  same("a payload changed in place");
  ASSERT_TRUE(store.database().exec(
      "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('z', 'semantic', "
      "'{\"agent_id\":\"agent-1\"}', 5)"));
  same("a payload that no longer reads");
  ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes WHERE id = 'z'"));
  same("read again");
  // Rows the agent's earlier exports took, changed so that they name another agent or none.
  ASSERT_TRUE(store.database().exec(
      "UPDATE vesk_graph_nodes SET payload = json_set(payload, '$.agent_id', 'agent-2') WHERE "
      "id = '" +
      to_string(b.id) + "'"));
  same("a node moved to another agent in place");
  ASSERT_TRUE(store.database().exec(
      "UPDATE vesk_graph_nodes SET payload = json_remove(payload, '$.agent_id') WHERE id = '" +
      to_string(e.id) + "'"));
  same("a node that names no agent");
  ASSERT_TRUE(store.write_node(b));
  ASSERT_TRUE(store.write_node(e));
  same("both written back as they were");
  same("the texts kept used for the other agent too", true);
  same("and for the first one again");
  // Cells that are no JSON object text: a number, a text of another kind of JSON value.
  ASSERT_TRUE(store.database().exec(
      "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('n', 'semantic', "
      "5, 5), ('t', 'semantic', '[\"agent-1\"]', 6)"));
  same("payload cells that hold no object");
  ASSERT_TRUE(store.database().exec(
      "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('m', 'semantic', "
      "'{', 7)"));
  same("a payload that is no JSON");
  ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes WHERE id IN ('n', 't', 'm')"));
  same("a large graph read again");
  // Past what the process keeps of all exports' texts: the nodes and edges read after it is
  // full are made at each export.
  for (int i = 0; i < 90; ++i) {
    auto big = fact("agent-1", std::string(100'000, 'f') + std::to_string(i));
    ASSERT_TRUE(store.write_node(big));
    ASSERT_TRUE(store.insert_edge(a.id, big.id, "BIG", 0.25f, R"({"i": 1})"));
  }
  same("a graph larger than what is kept");
  same("a graph larger than what is kept, again");
  {
    // The items not kept are made from their rows again as the file is written: a writer that
    // changes them in between leaves the export as it was read.
    std::ostringstream want;
    auto snapshot = export_agent_graph(store, "agent-1");
    ASSERT_TRUE(snapshot);
    write_graph_snapshot_indented(*snapshot, want);
    auto writer = open_store();
    std::ostringstream got;
    auto written = write_agent_graph_indented(store, "agent-1", *texts, [&]() -> std::ostream& {
      EXPECT_TRUE(
          writer.database().exec("UPDATE vesk_graph_nodes SET payload = json_set(payload, "
                                 "'$.node_type.fact', 'fff, late') "
                                 "WHERE json_extract(payload, '$.node_type.fact') LIKE 'fff%'"));
      EXPECT_TRUE(writer.database().exec("UPDATE vesk_graph_edges SET weight = 0.5"));
      EXPECT_TRUE(writer.database().exec("DELETE FROM vesk_graph_edges WHERE label = 'BIG'"));
      return got;
    });
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(without_time(got.str()), without_time(want.str()));
  }
  same("a graph larger than what is kept, changed while it was written");
  ASSERT_TRUE(store.database().exec(
      "DELETE FROM vesk_graph_nodes WHERE json_extract(payload, '$.node_type.fact') LIKE 'fff%'"));
  same("small again");
  same("small, the same again");
  std::get<SemanticNode>(a.node_type).reference_count = 8;
  ASSERT_TRUE(store.write_node(a));
  same("small, a node changed");
}

// A large graph's nodes, kept by their payloads' digests, and the edges between them write what
// the whole snapshot writes as many nodes come between the kept ones, go, change or share a
// payload with another row, each step exported three times. The third export of an unchanged
// graph keeps the bytes of the second.
TEST_F(GraphStoreTest, NodesKeptByDigestWriteWhatTheWholeSnapshotWritesAsTheyComeAndGo) {
  auto store = open_store();
  auto texts = new_snapshot_texts();
  std::vector<VeskMemoryNode> nodes;
  const auto add = [&](int count) {
    for (int i = 0; i < count; ++i) {
      nodes.push_back(fact("agent-1", std::string(4000, 'k') + std::to_string(nodes.size())));
      ASSERT_TRUE(store.write_node(nodes.back()));
      // Edges join the ids the export found for their ends.
      if (nodes.size() > 1) {
        ASSERT_TRUE(store.insert_edge(nodes[nodes.size() - 2].id, nodes.back().id, "NEXT"));
      }
    }
  };
  const auto remove_where = [&](auto&& gone) {
    std::vector<VeskMemoryNode> left;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!gone(i)) {
        left.push_back(nodes[i]);
        continue;
      }
      ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes WHERE id = '" +
                                        to_string(nodes[i].id) + "'"));
    }
    nodes = std::move(left);
  };
  const auto change = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count && i < nodes.size(); ++i) {
      std::get<SemanticNode>(nodes[i].node_type).reference_count += 1;
      ASSERT_TRUE(store.write_node(nodes[i]));
    }
  };
  const auto copy_row = [&](std::string_view id, const VeskMemoryNode& of) {
    ASSERT_TRUE(store.database().exec(
        "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) SELECT '" +
        std::string(id) + "', node_type, payload, timestamp FROM vesk_graph_nodes WHERE id = '" +
        to_string(of.id) + "'"));
  };
  const auto export_once = [&](const std::string& step) {
    std::ostringstream want, got;
    auto snapshot = export_agent_graph(store, "agent-1");
    ASSERT_TRUE(snapshot) << step;
    write_graph_snapshot_indented(*snapshot, want);
    auto written = write_agent_graph_indented(store, "agent-1", *texts,
                                              [&]() -> std::ostream& { return got; });
    ASSERT_TRUE(written) << step << ": " << written.error().text();
    EXPECT_EQ(without_time(got.str()), without_time(want.str())) << step;
  };
  struct Step {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Step> steps = {
      {"300 nodes, over a MiB of payloads", [&] { add(300); }},
      {"kept by digest", [] {}},
      {"one node added", [&] { add(1); }},
      {"200 nodes added among the kept ones", [&] { add(200); }},
      {"every third node removed", [&] { remove_where([](std::size_t i) { return i % 3 == 0; }); }},
      {"the first and the last node removed",
       [&] { remove_where([&](std::size_t i) { return i == 0 || i + 1 == nodes.size(); }); }},
      {"a row of the same payload as another under an id of its own",
       [&] { copy_row("copy-1", nodes[5]); }},
      {"two more rows of one payload",
       [&] {
         copy_row("copy-2", nodes[7]);
         copy_row("copy-3", nodes[7]);
       }},
      {"the copies removed",
       [&] {
         ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes WHERE id LIKE 'copy-%'"));
       }},
      // Written from its payload as before, but the payload no longer begins with the id.
      {"a payload with its id moved to its end",
       [&] {
         ASSERT_TRUE(store.database().exec(
             "UPDATE vesk_graph_nodes SET payload = json_set(json_remove(payload, '$.id'), "
             "'$.id', json_extract(payload, '$.id')) WHERE id = '" +
             to_string(nodes[3].id) + "'"));
       }},
      {"40 nodes changed and 40 added in one export",
       [&] {
         change(10, 40);
         add(40);
       }},
      {"the graph halved", [&] { remove_where([](std::size_t i) { return i % 2 == 1; }); }},
      {"small again", [&] { remove_where([](std::size_t i) { return i >= 20; }); }},
  };
  for (const auto& step : steps) {
    step.make();
    export_once(step.what);
    export_once(std::string(step.what) + ", again");
    const auto kept_bytes = snapshot_texts_bytes(*texts);
    export_once(std::string(step.what) + ", a third time");
    EXPECT_EQ(snapshot_texts_bytes(*texts), kept_bytes) << step.what;
  }
}

// An export's lists of a large graph's nodes, ids and edges (held apart from the thread's heap
// once they are large) write what the whole snapshot writes: graphs whose lists stay under that
// size, reach it, just pass it and pass it well, exported afresh and with the texts kept from
// the export before, then small again through the same texts.
TEST_F(GraphStoreTest, ExportsOfLargeListsWriteWhatTheWholeSnapshotWrites) {
  auto store = open_store();
  auto texts = new_snapshot_texts();
  std::vector<VeskMemoryNode> nodes;
  const auto grow_to = [&](std::size_t count) {
    while (nodes.size() < count) {
      nodes.push_back(fact("agent-1", "fact " + std::to_string(nodes.size())));
      ASSERT_TRUE(store.write_node(nodes.back()));
      if (nodes.size() < 2) continue;
      const auto& from = nodes[nodes.size() - 2];
      // Edges written from their cells, and every fifth one from its metadata.
      if (nodes.size() % 5 == 0) {
        ASSERT_TRUE(store.insert_edge(from.id, nodes.back().id, "follows", 0.5f,
                                      R"({"n": )" + std::to_string(nodes.size()) + "}"));
      } else {
        ASSERT_TRUE(store.insert_edge(from.id, nodes.back().id, "follows"));
      }
    }
  };
  struct Step {
    std::size_t nodes;
    const char* what;
  };
  for (const Step& step : std::initializer_list<Step>{{1000, "lists under the size"},
                                                      {2048, "lists at the size"},
                                                      {2049, "lists just over the size"},
                                                      {3000, "lists well past the size"},
                                                      {10, "small again"}}) {
    ASSERT_TRUE(store.database().exec("BEGIN"));
    if (step.nodes < nodes.size()) {
      ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_edges"));
      ASSERT_TRUE(store.database().exec("DELETE FROM vesk_graph_nodes"));
      nodes.clear();
    }
    grow_to(step.nodes);
    ASSERT_TRUE(store.database().exec("COMMIT"));
    auto snapshot = export_agent_graph(store, "agent-1");
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->nodes.size(), step.nodes) << step.what;
    std::ostringstream want;
    write_graph_snapshot_indented(*snapshot, want);
    for (bool kept : {false, true}) {
      auto fresh = new_snapshot_texts();
      std::ostringstream got;
      auto written = write_agent_graph_indented(store, "agent-1", kept ? *texts : *fresh,
                                                [&]() -> std::ostream& { return got; });
      ASSERT_TRUE(written) << step.what << ": " << written.error().text();
      EXPECT_EQ(without_time(got.str()), without_time(want.str())) << step.what << " " << kept;
    }
  }
}

// A node whose stored text, indented as it is with its objects' members put in order, is its
// item's text is written so from its payload at later exports; one where that text differs
// (numbers or strings written otherwise, a key met twice or escaped, white space) is written as
// the node reads. Each export writes what the export of the whole snapshot writes, the first
// (which finds out) and those after it (which rely on it).
TEST_F(GraphStoreTest, ExportsWriteNodesFromTheirPayloadsOnlyWhereThatGivesTheirText) {
  namespace doc = velmiros::document;
  struct Case {
    std::string_view name;
    std::string_view trace_event;  // the compact text of the episode's free-form member
  };
  const Case cases[] = {
      {"members in order", R"({"a":1,"b":"x"})"},
      {"members out of order, nested", R"({"z":{"y":[1,{"q":true,"p":null}],"x":{}},"a":[]})"},
      {"keys sharing their first eight bytes", R"({"prefix__b":1,"prefix__a":2,"prefix_":3})"},
      {"a key that is a shorter one's start", R"({"ab ":1,"ab":2,"a":3})"},
      {"nested arrays and empty containers", R"({"n":[[],[[1,[2]],{}],{}],"e":{}})"},
      {"non-ASCII text and keys",
       "{\"\xc3\xa9t\xc3\xa9\":\"\xe6\x97\xa5\xe6\x9c\xac "
       "\xf0\x9f\x98\x80\",\"e\":\"caf\xc3\xa9\"}"},
      {"escapes the writer writes", R"({"s":"q\"b\\n\nt\t\u0001"})"},
      {"escapes it writes otherwise", R"({"s":"\u00e9\/\u0041"})"},
      {"a key with an escape", R"({"k\n":1,"a":2})"},
      {"a key met twice", R"({"k":1,"k":2})"},
      {"numbers written otherwise", R"({"f":1.50,"g":1E2,"h":-0,"i":0.1e1})"},
      {"numbers as written", R"({"f":1.5,"g":-2,"h":1e+300,"i":18446744073709551615})"},
  };
  auto store = open_store();
  std::vector<std::string> payloads;
  for (const auto& c : cases) {
    auto node = episode("agent-1", 1'700'000'000);
    std::get<EpisodicNode>(node.node_type).trace_event = doc::Value(std::string("@@"));
    auto payload = memory_node_to_json(node);
    const auto at = payload.find("\"@@\"");
    ASSERT_NE(at, std::string::npos) << c.name;
    payload.replace(at, 4, c.trace_event);
    ASSERT_TRUE(doc::parse_json(payload)) << c.name;
    payloads.push_back(payload);
    auto insert = store.database().prepare(
        "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES (?1, 'episode', "
        "?2, 1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, to_string(node.id)));
    ASSERT_TRUE(insert->bind_text(2, payload));
    ASSERT_TRUE(insert->run());
  }
  // White space between tokens, in a copy of the first case.
  {
    auto node = episode("agent-1", 1'700'000'001);
    auto payload = memory_node_to_json(node);
    payload.insert(payload.find(':') + 1, " ");
    ASSERT_TRUE(store.database().exec(
        "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES ('" +
        to_string(node.id) + "', 'episode', '" + payload + "', 1)"));
  }
  auto texts = new_snapshot_texts();
  for (int round = 0; round < 3; ++round) {
    std::ostringstream want, got;
    auto snapshot = export_agent_graph(store, "agent-1");
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    ASSERT_EQ(snapshot->nodes.size(), std::size(cases) + 1);
    write_graph_snapshot_indented(*snapshot, want);
    auto written = write_agent_graph_indented(store, "agent-1", *texts,
                                              [&]() -> std::ostream& { return got; });
    ASSERT_TRUE(written) << written.error().text();
    const auto want_text = without_time(want.str()), got_text = without_time(got.str());
    EXPECT_EQ(got_text, want_text) << "export " << round;
    if (got_text == want_text) continue;
    // The first case whose item differs.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      GraphSnapshot one;
      one.agent_id = "agent-1";
      one.nodes = {*memory_node_from_json(payloads[i])};
      std::ostringstream item;
      write_graph_snapshot_indented(one, item);
      const auto text = item.str();
      const auto from = text.find("\"nodes\": [\n") + 11;
      const auto body = text.substr(from, text.rfind("\n  ]") - from);
      EXPECT_NE(got_text.find(body), std::string::npos) << cases[i].name;
    }
  }
}

// Between exports of nodes the store wrote no item text is kept, only what finds each node:
// less than the file (the texts alone would be more), in a graph kept by payloads and in one
// kept by their digests.
TEST_F(GraphStoreTest, ExportsOfNodesTheStoreWroteKeepNoItemTexts) {
  auto store = open_store();
  auto texts = new_snapshot_texts();
  const auto export_once = [&]() -> std::size_t {
    std::ostringstream out;
    auto written = write_agent_graph_indented(store, "agent-1", *texts,
                                              [&]() -> std::ostream& { return out; });
    EXPECT_TRUE(written) << written.error().text();
    return out.str().size();
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store.write_node(fact("agent-1", "fact " + std::to_string(i), {"t"})));
    ASSERT_TRUE(store.write_node(episode("agent-1", 1'700'000'000 + i)));
    ASSERT_TRUE(store.write_node(failure("agent-1", "exit " + std::to_string(i), 1'700'000'000)));
  }
  for (int round = 0; round < 2; ++round) {
    const auto file = export_once();
    EXPECT_GT(file, 0u);
    EXPECT_LT(snapshot_texts_bytes(*texts), file) << "small graph, export " << round;
  }
  // Over a MiB of payloads: kept by digest from the next export on.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(store.write_node(fact("agent-1", std::string(4000, 'f') + std::to_string(i))));
  for (int round = 0; round < 3; ++round) {
    const auto file = export_once();
    EXPECT_LT(snapshot_texts_bytes(*texts), round == 0 ? file : file / 20)
        << "large graph, export " << round;
  }
}

// An export whose nodes' texts are all kept (payloads not in the store's own form) ends its read
// before the file is written; one with nodes written from their payloads reads the rows again
// while it writes the file. Either way the file is the whole snapshot's, with edges of every kind
// among the nodes, to another agent's node, and with an end written in another form.
TEST_F(GraphStoreTest, ExportsEndTheirReadBeforeWritingOnlyWhenEveryTextIsKept) {
  struct Case {
    std::string_view name;
    std::string agent;
    bool store_form;  // the nodes' payloads as the store writes them
    bool read_while_writing;
  };
  const Case cases[] = {
      {"payloads in the store's form", "agent-1", true, true},
      {"payloads in another form", "agent-3", false, false},
  };
  auto store = open_store();
  ASSERT_TRUE(store.database().exec("PRAGMA foreign_keys = OFF"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VeskMemoryNode> nodes;
    for (int i = 0; i < 6; ++i) {
      nodes.push_back(i % 2 ? fact(c.agent, "fact " + std::to_string(i), {"t"})
                            : episode(c.agent, 1'700'000'000 + i));
      auto payload = memory_node_to_json(nodes.back());
      if (!c.store_form) payload.insert(payload.find(':') + 1, " ");
      auto insert = store.database().prepare(
          "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES (?1, 'fact', "
          "?2, 1)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_text(1, to_string(nodes.back().id)));
      ASSERT_TRUE(insert->bind_text(2, payload));
      ASSERT_TRUE(insert->run());
    }
    ASSERT_TRUE(store.write_node(fact("agent-2", "another agent's")));
    const auto other = to_string(fact("agent-2", "unstored").id);
    std::string upper = to_string(nodes[1].id);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const struct {
      std::string from, to, label, metadata;
    } edges[] = {
        {to_string(nodes[0].id), to_string(nodes[1].id), "follows", "NULL"},
        {to_string(nodes[1].id), to_string(nodes[2].id), "q\"b\n", "''"},
        {to_string(nodes[2].id), to_string(nodes[3].id), "with", "'{\"w\":[1,2]}'"},
        {to_string(nodes[3].id), other, "away", "NULL"},
        {upper, to_string(nodes[4].id), "upper", "NULL"},
        {to_string(nodes[5].id), to_string(nodes[0].id), "back", "'{\"b\":{}}'"},
    };
    for (const auto& e : edges) {
      auto insert = store.database().prepare(
          "INSERT INTO vesk_graph_edges (from_id, to_id, label, weight, metadata) VALUES (?1, ?2, "
          "?3, 0.7, " +
          e.metadata + ")");
      ASSERT_TRUE(insert) << e.label;
      ASSERT_TRUE(insert->bind_text(1, e.from));
      ASSERT_TRUE(insert->bind_text(2, e.to));
      ASSERT_TRUE(insert->bind_text(3, e.label));
      ASSERT_TRUE(insert->run()) << e.label;
    }
    auto snapshot = export_agent_graph(store, c.agent);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(snapshot->edges.size(), 4u);
    std::ostringstream want;
    write_graph_snapshot_indented(*snapshot, want);
    auto texts = new_snapshot_texts();
    // The first export finds out what it keeps; the later ones rely on it.
    for (int round = 0; round < 3; ++round) {
      std::ostringstream got;
      std::optional<bool> reading;
      auto written = write_agent_graph_indented(store, c.agent, *texts, [&]() -> std::ostream& {
        reading = store.database().in_transaction();
        return got;
      });
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(without_time(got.str()), without_time(want.str())) << "export " << round;
      ASSERT_TRUE(reading.has_value());
      EXPECT_EQ(*reading, c.read_while_writing) << "export " << round;
    }
  }
}

// An export holds a few bytes for each node and edge it writes beside the texts it keeps, not an
// item each: the lists of a graph of thousands of nodes, each followed by an edge, stay under 64
// bytes a node at their peak, export after export (an item each took over a hundred).
TEST_F(GraphStoreTest, AnExportsListsHoldAFewBytesANode) {
  constexpr std::size_t kNodes = 2000;
  auto store = open_store();
  std::vector<VeskMemoryNode> nodes;
  ASSERT_TRUE(store.database().exec("BEGIN"));
  for (std::size_t i = 0; i < kNodes; ++i) {
    nodes.push_back(fact("agent-1", "fact " + std::to_string(i), {"t"}));
    ASSERT_TRUE(store.write_node(nodes.back()));
    if (i > 0) {
      ASSERT_TRUE(store.database().exec(
          "INSERT INTO vesk_graph_edges (from_id, to_id, label) VALUES ('" +
          to_string(nodes[i - 1].id) + "', '" + to_string(nodes[i].id) + "', 'follows')"));
    }
  }
  ASSERT_TRUE(store.database().exec("COMMIT"));
  auto texts = new_snapshot_texts();
  for (int round = 0; round < 3; ++round) {
    (void)take_export_lists_peak_bytes();  // resets the peak; the old one is not wanted
    std::ostringstream got;
    auto written = write_agent_graph_indented(store, "agent-1", *texts,
                                              [&]() -> std::ostream& { return got; });
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_NE(got.str().find(to_string(nodes.back().id)), std::string::npos);
    EXPECT_LT(take_export_lists_peak_bytes(), 64 * kNodes) << "export " << round;
  }
}

// Edges without metadata (every edge the turns write) are written from their cells at each
// export and keep nothing between exports, whatever their labels and weights hold; the file is
// what the export of the whole snapshot writes. An edge with metadata is kept as before.
TEST_F(GraphStoreTest, ExportsWriteEdgesWithoutMetadataFromTheirCellsAndKeepNothingOfThem) {
  struct Case {
    std::string_view name;
    std::string label;
    std::string weight;  // SQL text of the stored weight
    std::string metadata = "NULL";
  };
  const Case cases[] = {
      {"a label the store writes", "follows", "1.0"},
      {"quotes, backslashes and control characters", "q\"b\\n\n\t\x01\x1f end", "1.0"},
      {"non-ASCII text", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "0.5"},
      {"bytes that are not UTF-8", "bad \xff\xfe \xc3", "1.0"},
      {"an empty label", "", "1.0"},
      {"a float without a short double", "follows", "0.7"},
      {"a small weight", "follows", "1.5e-7"},
      {"negative zero", "follows", "-0.0"},
      {"the largest float", "follows", "3.4028234663852886e38"},
      {"past the largest float", "follows", "1e300"},
      {"below the smallest float", "follows", "1e-50"},
      {"a whole number", "follows", "12"},
      {"a weight stored as a number text", "follows", "'0.25'"},
      {"a weight stored as other text", "follows", "'heavy'"},
      {"empty metadata", "follows", "0.1", "''"},
  };
  auto store = open_store();
  std::vector<VeskMemoryNode> nodes;
  for (std::size_t i = 0; i <= std::size(cases) + 1; ++i) {
    nodes.push_back(fact("agent-1", "fact " + std::to_string(i)));
    ASSERT_TRUE(store.write_node(nodes.back()));
  }
  auto texts = new_snapshot_texts();
  // The export with the texts kept, checked against the whole snapshot's; the bytes kept.
  const auto export_once = [&](std::string_view step) -> std::size_t {
    std::ostringstream want, got;
    auto snapshot = export_agent_graph(store, "agent-1");
    EXPECT_TRUE(snapshot) << step;
    if (!snapshot) return 0;
    write_graph_snapshot_indented(*snapshot, want);
    auto written = write_agent_graph_indented(store, "agent-1", *texts,
                                              [&]() -> std::ostream& { return got; });
    EXPECT_TRUE(written) << step << ": " << written.error().text();
    EXPECT_EQ(without_time(got.str()), without_time(want.str())) << step;
    return snapshot_texts_bytes(*texts);
  };
  const std::size_t without_edges = export_once("no edges");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto insert = store.database().prepare(
        "INSERT INTO vesk_graph_edges (from_id, to_id, label, weight, metadata) VALUES (?1, ?2, "
        "?3, " +
        c.weight + ", " + c.metadata + ")");
    ASSERT_TRUE(insert) << c.name;
    ASSERT_TRUE(insert->bind_text(1, to_string(nodes[i].id)));
    ASSERT_TRUE(insert->bind_text(2, to_string(nodes[i + 1].id)));
    ASSERT_TRUE(insert->bind_text(3, c.label));
    ASSERT_TRUE(insert->run()) << c.name;
    EXPECT_EQ(export_once(c.name), without_edges) << c.name;
  }
  EXPECT_EQ(export_once("every edge, again"), without_edges);
  // An edge to a node of no export keeps out of it, as the whole snapshot's does.
  auto other = fact("agent-2", "elsewhere");
  ASSERT_TRUE(store.write_node(other));
  ASSERT_TRUE(store.insert_edge(nodes[0].id, other.id, "ACROSS"));
  EXPECT_EQ(export_once("an edge to another agent's node"), without_edges);
  ASSERT_TRUE(store.insert_edge(nodes.back().id, nodes[0].id, "NOTED", 0.5f, R"({"why": 1})"));
  EXPECT_GT(export_once("an edge with metadata"), without_edges);
  EXPECT_GT(export_once("an edge with metadata, again"), without_edges);
}

TEST(GraphSnapshotText, TheStreamedIndentedTextIsTheWholeTextIndented) {
  VeskMemoryNode a = fact("agent-1", "line one\nline \"two\" \u00e9", {"x", "y"});
  VeskMemoryNode b = episode("agent-1", 1'700'000'000);
  VeskMemoryNode c = failure("agent-1", "exit 1\ttab", 1'700'000'001);
  GraphSnapshot snapshot;
  snapshot.agent_id = "agent-1";
  snapshot.exported_at = "2026-01-02T03:04:05.000006Z";
  const auto whole = [](const GraphSnapshot& s) {
    return nlohmann::json::parse(graph_snapshot_to_json(s))
        .dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const auto streamed = [](const GraphSnapshot& s) {
    std::ostringstream out;
    write_graph_snapshot_indented(s, out);
    return out.str();
  };
  // Empty lists, nodes only, and nodes with edges (a weight that is no short decimal).
  EXPECT_EQ(streamed(snapshot), whole(snapshot));
  snapshot.nodes = {a, b, c};
  EXPECT_EQ(streamed(snapshot), whole(snapshot));
  // Nodes of other kinds and members: 32-bit numbers, a project, free-form data holding a
  // date-time, keys out of order and numbers of each kind, an edge list.
  VeskMemoryNode persona;
  persona.id = new_uuid_v4();
  persona.memory_category = MemoryCategory::Persona;
  persona.agent_id = "agent-1";
  persona.importance_score = 0.7f;
  PersonaNode trait;
  trait.trait_name = "axis_evolution_snapshot";
  trait.strength = 0.3f;
  persona.node_type = trait;
  VeskMemoryNode d = episode("agent-1", 1'700'000'002);
  d.project_id = "  project-7 ";
  d.plugin_data = velmiros::document::Value(velmiros::document::Table{
      {"zeta", velmiros::document::Value(velmiros::document::DateTimeText{"1979-05-27T07:32:00Z"})},
      {"alpha", velmiros::document::Value(velmiros::document::Array{
                    velmiros::document::Value(1.5), velmiros::document::Value(std::int64_t{-2}),
                    velmiros::document::Value::from_unsigned(18'446'744'073'709'551'615u)})}});
  d.edges = {VeskEdge{a.id, "follows"}};
  snapshot.nodes = {a, persona, d, b, c};
  EXPECT_EQ(streamed(snapshot), whole(snapshot));
  snapshot.edges = {
      {a.id, b.id, "NEXT", 0.1f,
       *velmiros::document::parse_json(
           R"({"w": [1, 2.5], "n": -3, "big": 18446744073709551615, "tiny": 1e-7, "z": 1e300,)"
           R"( "ctl": "\u0001", "b": true, "nil": null, "a": {"y": 1, "x": [{}]}})")},
      {b.id, c.id, "CAUSED", 1.0f, std::nullopt}};
  EXPECT_EQ(streamed(snapshot), whole(snapshot));
}

}  // namespace
}  // namespace vesk::memory
