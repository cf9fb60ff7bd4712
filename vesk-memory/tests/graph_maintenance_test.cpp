// The graph-memory API's operations on a graph over a temporary home: facts are forgotten,
// cleared and listed only for their agent and tag, a node delete tells what it removed, a
// restore that fails leaves the graph as it was, a rollback and a reset replace nothing without
// their copy, and the kinds are counted.
#include "vesk/memory/graph_maintenance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "graph_home_test_support.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"

namespace vesk::memory {
namespace {

using velmiros::base::new_uuid_v4;
using velmiros::base::to_string;

class GraphMaintenanceTest : public testing::GraphHomeTest {
 protected:
  void SetUp() override { store_.emplace(open_store()); }
  GraphMemoryStore& store() { return *store_; }
  // A fact written as the API remembers one.
  std::string remember(std::string agent, std::string text, std::string tag) {
    auto id = remember_fact(store(), agent, std::move(text), 0.5f, {std::move(tag)});
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id ? to_string(*id) : std::string();
  }
  std::vector<std::string> listed(std::string_view agent, std::string_view tag,
                                  std::int64_t limit = 10) {
    auto facts = facts_tagged(store(), agent, tag, limit);
    EXPECT_TRUE(facts) << (facts ? "" : facts.error().text());
    // Facts of one second come in the index's order: compared as a set.
    std::vector<std::string> out;
    for (const auto& fact : *facts) out.push_back(fact.fact);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<GraphMemoryStore> store_;
};

TEST_F(GraphMaintenanceTest, FactsAreForgottenClearedAndListedForTheirAgentAndTagOnly) {
  remember("agent-1", "the sky is blue", "scope:agent_private");
  remember("agent-2", "the sky is blue", "scope:agent_private");
  remember("agent-1", "the wiki moved", "scope:workspace_shared");
  remember("agent-1", "builds run at night", "scope:agent_private");
  // An episode of the agent is no fact.
  VeskMemoryNode episode;
  episode.id = new_uuid_v4();
  episode.agent_id = "agent-1";
  episode.node_type = EpisodicNode{.turn_id = new_uuid_v4(), .timestamp = 5};
  ASSERT_TRUE(store().write_node(episode));

  EXPECT_EQ(listed("agent-1", "scope:agent_private"),
            (std::vector<std::string>{"builds run at night", "the sky is blue"}));
  EXPECT_EQ(listed("agent-1", "scope:agent_private", 1).size(), 1u);
  EXPECT_EQ(listed("agent-1", "scope:org_shared"), std::vector<std::string>{});

  struct Case {
    std::string name;
    std::function<StoreResult<std::int64_t>()> remove;
    std::int64_t deleted;
  };
  const std::vector<Case> cases = {
      {"another text", [&] { return forget_fact(store(), "agent-1", "The sky is blue"); }, 0},
      {"the agent's fact", [&] { return forget_fact(store(), "agent-1", "the sky is blue"); }, 1},
      {"the same again", [&] { return forget_fact(store(), "agent-1", "the sky is blue"); }, 0},
      {"a tag nobody has",
       [&] { return delete_facts_tagged(store(), "agent-1", "scope:org_shared"); }, 0},
      {"the agent's shared facts",
       [&] { return delete_facts_tagged(store(), "agent-1", "scope:workspace_shared"); }, 1},
  };
  for (const auto& c : cases) {
    auto deleted = c.remove();
    ASSERT_TRUE(deleted) << c.name << ": " << deleted.error().text();
    EXPECT_EQ(*deleted, c.deleted) << c.name;
  }
  EXPECT_EQ(listed("agent-1", "scope:agent_private"),
            std::vector<std::string>{"builds run at night"});
  EXPECT_EQ(listed("agent-2", "scope:agent_private"), std::vector<std::string>{"the sky is blue"});
  const auto counts = count_nodes_by_kind(store());
  std::map<std::string, std::int64_t> by_kind;
  for (const auto& [kind, count] : counts) by_kind[kind] = count;
  EXPECT_EQ(by_kind, (std::map<std::string, std::int64_t>{{"episode", 1}, {"semantic", 2}}));
}

TEST_F(GraphMaintenanceTest, AListedFactWhoseFactOrConfidenceIsNoValueOfItsKindIsLeftOut) {
  const std::string tag = "scope:agent_private";
  remember("agent-1", "kept", tag);
  const auto whole = remember("agent-1", "whole confidence", tag);
  const auto texted = remember("agent-1", "confidence as text", tag);
  const auto numbered = remember("agent-1", "fact as number", tag);
  auto& db = store().database();
  ASSERT_TRUE(
      db.exec("UPDATE vesk_graph_nodes SET payload = json_set(payload, "
              "'$.node_type.confidence', 1) WHERE id = '" +
              whole + "';"));
  ASSERT_TRUE(
      db.exec("UPDATE vesk_graph_nodes SET payload = json_set(payload, "
              "'$.node_type.confidence', '0.7') WHERE id = '" +
              texted + "';"));
  ASSERT_TRUE(
      db.exec("UPDATE vesk_graph_nodes SET payload = json_set(payload, "
              "'$.node_type.fact', 5) WHERE id = '" +
              numbered + "';"));
  EXPECT_EQ(listed("agent-1", tag), (std::vector<std::string>{"kept", "whole confidence"}));
}

TEST_F(GraphMaintenanceTest, ANodeDeleteAnswersTheStoredTextOfTheNodeItRemoved) {
  const auto id = remember("agent-1", "to be deleted", "scope:agent_private");
  auto deleted = delete_graph_node(store(), id);
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(*deleted);
  auto node = memory_node_from_json(**deleted);
  ASSERT_TRUE(node);
  EXPECT_EQ(std::get<SemanticNode>(node->node_type).fact, "to be deleted");
  auto again = delete_graph_node(store(), id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), NodeDeleteFailure::NotFound);
  EXPECT_TRUE(count_nodes_by_kind(store()).empty());
}

TEST_F(GraphMaintenanceTest, ARestoreThatFailsLeavesTheGraphAsItWas) {
  remember("agent-1", "kept through a failed restore", "scope:agent_private");
  const auto stranger = home_.path() / "not-a-graph.db";
  {
    auto db = velmiros::base::Database::open(stranger);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE vesk_graph_nodes (id TEXT)"));
  }
  EXPECT_FALSE(restore_graph_from(store(), stranger));
  EXPECT_EQ(listed("agent-1", "scope:agent_private"),
            std::vector<std::string>{"kept through a failed restore"});
  // The failed restore left no transaction open and no file attached: a good one follows.
  const auto copy = home_.path() / "copies" / "graph.db";
  ASSERT_TRUE(copy_graph_file(db_path(), copy));
  remember("agent-1", "written after the copy", "scope:agent_private");
  ASSERT_TRUE(restore_graph_from(store(), copy));
  EXPECT_EQ(listed("agent-1", "scope:agent_private"),
            std::vector<std::string>{"kept through a failed restore"});
  // A copy whose folder cannot be made says so.
  std::ofstream(home_.path() / "in-the-way") << "a file";
  auto refused = copy_graph_file(db_path(), home_.path() / "in-the-way" / "graph.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Io);
  EXPECT_TRUE(refused.error().text().starts_with("create snapshot dir: "))
      << refused.error().text();
}

TEST_F(GraphMaintenanceTest, ARollbackKeepsACopyOfTheGraphItReplacesAndNeedsIt) {
  using Step = GraphReplaceFailure::Step;
  remember("agent-1", "in the snapshot", "scope:agent_private");
  const auto snapshot = home_.path() / "snapshots" / "1__manual.db";
  ASSERT_TRUE(copy_graph_file(db_path(), snapshot));
  remember("agent-1", "written later", "scope:agent_private");
  const std::vector<std::string> both{"in the snapshot", "written later"};

  // A copy that cannot be made replaces nothing.
  std::ofstream(home_.path() / "in-the-way") << "a file";
  auto refused = roll_back_graph(db_path(), snapshot, home_.path() / "in-the-way" / "safety.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::SafetyCopy);
  EXPECT_EQ(listed("agent-1", "scope:agent_private"), both);

  const auto safety = home_.path() / "snapshots" / "2__auto_pre_rollback.db";
  auto rolled = roll_back_graph(db_path(), snapshot, safety);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(count_nodes_by_kind(*rolled).at(0).count, 1);
  EXPECT_EQ(listed("agent-1", "scope:agent_private"), std::vector<std::string>{"in the snapshot"});
  // The copy holds what was replaced: rolling back to it brings the later fact back.
  ASSERT_TRUE(roll_back_graph(db_path(), safety, home_.path() / "snapshots" / "3.db"));
  EXPECT_EQ(listed("agent-1", "scope:agent_private"), both);
}

// A snapshot stays as it was taken: the rollback reads it and changes neither its bytes nor its
// time, which orders the snapshot list. A file that is no graph fails the restore itself, after
// the copy of the graph it would have replaced was made.
TEST_F(GraphMaintenanceTest, ARollbackOnlyReadsItsSnapshot) {
  using Step = GraphReplaceFailure::Step;
  remember("agent-1", "in the snapshot", "scope:agent_private");
  const auto folder = home_.path() / "snapshots";
  const auto snapshot = folder / "1__manual.db";
  ASSERT_TRUE(copy_graph_file(db_path(), snapshot));
  const auto bytes = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string taken = bytes(snapshot);
  // A time the rollback's own writes could not give the file by chance.
  const auto time = std::filesystem::last_write_time(snapshot) - std::chrono::hours(1);
  std::filesystem::last_write_time(snapshot, time);
  remember("agent-1", "written later", "scope:agent_private");

  ASSERT_TRUE(roll_back_graph(db_path(), snapshot, folder / "2__auto_pre_rollback.db"));
  EXPECT_EQ(listed("agent-1", "scope:agent_private"), std::vector<std::string>{"in the snapshot"});
  EXPECT_TRUE(bytes(snapshot) == taken) << "the rollback rewrote its snapshot";
  EXPECT_EQ(std::filesystem::last_write_time(snapshot), time);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"1__manual.db", "2__auto_pre_rollback.db"}));

  std::ofstream(folder / "stray.db") << "not a database";
  auto refused =
      roll_back_graph(db_path(), folder / "stray.db", folder / "3__auto_pre_rollback.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::Replace);
  EXPECT_EQ(refused.error().error.text(), "file is not a database");
  EXPECT_TRUE(std::filesystem::exists(folder / "3__auto_pre_rollback.db"));
  EXPECT_EQ(listed("agent-1", "scope:agent_private"), std::vector<std::string>{"in the snapshot"});
}

TEST_F(GraphMaintenanceTest, AResetEmptiesTheGraphOnlyAfterItsCopyWasMade) {
  using Step = GraphReplaceFailure::Step;
  remember("agent-1", "before the reset", "scope:agent_private");
  std::ofstream(home_.path() / "in-the-way") << "a file";
  auto refused = reset_graph(db_path(), home_.path() / "in-the-way" / "pre_reset.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::SafetyCopy);
  EXPECT_EQ(listed("agent-1", "scope:agent_private"), std::vector<std::string>{"before the reset"});

  const auto copy = home_.path() / "snapshots" / "pre_reset.db";
  ASSERT_TRUE(reset_graph(db_path(), copy));
  EXPECT_TRUE(count_nodes_by_kind(store()).empty());
  auto kept = GraphMemoryStore::open_as_is(copy, GraphMemoryStore::CreateFile::No);
  ASSERT_TRUE(kept);
  EXPECT_EQ(count_nodes_by_kind(*kept).at(0).count, 1);

  // Without a copy asked for, and for an agent without a graph yet, which gets an empty one.
  const auto other = graph_database_path(home_.path(), "agent-2");
  ASSERT_TRUE(reset_graph(other, std::nullopt));
  auto made = GraphMemoryStore::open_as_is(other, GraphMemoryStore::CreateFile::No);
  ASSERT_TRUE(made);
  EXPECT_TRUE(count_nodes_by_kind(*made).empty());
}

}  // namespace
}  // namespace vesk::memory
