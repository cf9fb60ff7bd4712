// The snapshot of an agent's recent memory: each kind within its own window, owned by the agent
// or by nobody, cut to its size, newest first, with the caller's values carried through.
#include "vesk/memory/recall_queries.hpp"

#include <gtest/gtest.h>

#include "velmiros/base/time.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace vesk::memory {
namespace {

using velmiros::base::new_uuid_v4;

VeskMemoryNode node(std::string agent, VeskNodeType payload) {
  VeskMemoryNode out;
  out.id = new_uuid_v4();
  out.agent_id = std::move(agent);
  out.node_type = std::move(payload);
  return out;
}

VeskMemoryNode episode(std::string agent, std::int64_t at) {
  EpisodicNode payload;
  payload.turn_id = new_uuid_v4();
  payload.timestamp = at;
  return node(std::move(agent), std::move(payload));
}

VeskMemoryNode fact(std::string agent, std::string text) {
  SemanticNode payload;
  payload.fact = std::move(text);
  payload.source_turn_id = new_uuid_v4();
  return node(std::move(agent), std::move(payload));
}

VeskMemoryNode trait(std::string agent, std::string name) {
  PersonaNode payload;
  payload.trait_name = std::move(name);
  return node(std::move(agent), std::move(payload));
}

TEST(MemorySnapshot, TakesEachKindWithinItsWindowOwnedByTheAgentOrNobody) {
  velmiros::test_support::TestDir home;
  const auto path = graph_database_path(home.path(), "agent-1");
  std::filesystem::create_directories(path.parent_path());
  auto store = open_graph_memory_store(path);
  ASSERT_TRUE(store) << store.error();
  const std::int64_t now = velmiros::base::now_unix_seconds();
  const auto newest = episode("agent-1", now - 10);
  const auto shared = episode("", now - 20);
  for (const auto& written : {episode("agent-1", now - 5000), episode("agent-2", now - 5), shared,
                              newest, episode("agent-1", now - 30), fact("agent-1", "a"),
                              fact("agent-2", "b"), trait("", "curious")}) {
    ASSERT_TRUE(store->write_node(written));
  }
  MemorySnapshotLimits limits{.episodic_window_secs = 1800,
                              .episodic_max = 2,
                              .semantic_top_n = 5,
                              .procedural_top_n = 5,
                              .persona_top_n = 5};
  auto snapshot = load_memory_snapshot(*store, "agent-1", limits, std::string("tools"), 7);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->agent_id, "agent-1");
  // Another agent's episode and the one outside the window are left out; two are kept.
  ASSERT_EQ(snapshot->episodes.size(), 2u);
  EXPECT_EQ(snapshot->episodes[0].id, newest.id);
  EXPECT_EQ(snapshot->episodes[1].id, shared.id);
  ASSERT_EQ(snapshot->semantic_facts.size(), 1u);
  EXPECT_EQ(std::get<SemanticNode>(snapshot->semantic_facts[0].node_type).fact, "a");
  EXPECT_TRUE(snapshot->procedures.empty());
  ASSERT_EQ(snapshot->persona_traits.size(), 1u);  // nobody's trait is everybody's
  EXPECT_EQ(snapshot->first_carried, "tools");
  EXPECT_EQ(snapshot->second_carried, 7);

  limits.episodic_max = 0;
  auto none = load_memory_snapshot(*store, "agent-1", limits, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->episodes.empty());
}

// Every call answered by the store it wraps, but not as the SQL store: related_episodes reads
// every episode through it and filters them itself.
class ScanningStore final : public GraphStore {
 public:
  explicit ScanningStore(GraphMemoryStore& store) : store_(store) {}
  StoreResult<void> write_node(const VeskMemoryNode& node) override {
    return store_.write_node(node);
  }
  StoreResult<std::optional<VeskMemoryNode>> read_node(const Uuid& id) override {
    return store_.read_node(id);
  }
  StoreResult<std::vector<VeskMemoryNode>> recent_episodes_since(std::int64_t since,
                                                                 std::int64_t limit) override {
    return store_.recent_episodes_since(since, limit);
  }
  StoreResult<std::vector<VeskMemoryNode>> query_nodes_by_type(std::string_view kind) override {
    return store_.query_nodes_by_type(kind);
  }
  StoreResult<std::vector<VeskMemoryNode>> out_neighbors_by_label(const Uuid& id,
                                                                  std::string_view label) override {
    return store_.out_neighbors_by_label(id, label);
  }
  StoreResult<std::vector<VeskMemoryNode>> in_neighbors_by_label(const Uuid& id,
                                                                 std::string_view label) override {
    return store_.in_neighbors_by_label(id, label);
  }

 private:
  GraphMemoryStore& store_;
};

VeskMemoryNode conversation_episode(std::string agent, std::int64_t at, std::string conversation,
                                    std::vector<std::string> tags) {
  auto out = episode(std::move(agent), at);
  auto& payload = std::get<EpisodicNode>(out.node_type);
  payload.conversation_id = std::move(conversation);
  payload.tags = std::move(tags);
  return out;
}

std::vector<Uuid> turn_ids(const std::vector<EpisodicNode>& episodes) {
  std::vector<Uuid> ids;
  for (const auto& e : episodes) ids.push_back(e.turn_id);
  return ids;
}

TEST(RelatedEpisodes, TheIndexedReadTakesWhatTheFullScanTakes) {
  velmiros::test_support::TestDir home;
  auto store = open_graph_memory_store(home.path() / "vesk_memory.db");
  ASSERT_TRUE(store) << store.error();
  // Episodes of two conversations and two agents, some tagged, at distinct times; a fact of
  // the same conversation is no episode.
  const std::vector<VeskMemoryNode> written = {
      conversation_episode("agent-1", 100, "c1", {"deploy"}),
      conversation_episode("agent-1", 300, "c1", {}),
      conversation_episode("agent-1", 200, "c2", {"deploy", "db"}),
      conversation_episode("agent-1", 400, "c2", {"db"}),
      conversation_episode("agent-1", 250, "", {"deploy"}),
      conversation_episode("", 350, "c1", {"db"}),
      conversation_episode("agent-2", 500, "c1", {"deploy"}),
      conversation_episode("agent-1", 50, "c1", {"db"}),
      fact("agent-1", "c1"),
  };
  for (const auto& node : written) ASSERT_TRUE(store->write_node(node));
  ScanningStore scanning(*store);
  struct Case {
    std::optional<std::string> conversation;
    std::vector<std::string> tags;
    std::size_t limit;
  };
  const Case cases[] = {
      {"c1", {}, 8},
      {"c1", {}, 2},
      {"c1", {"db"}, 8},
      {"c1", {"db"}, 4},
      {"c2", {"deploy"}, 8},
      {std::nullopt, {"deploy"}, 8},
      {"", {"db", "deploy"}, 3},
      {"nowhere", {}, 8},
      {"c1", {"db"}, 0},
      {std::nullopt, {}, 8},
  };
  for (const auto& c : cases) {
    auto indexed = related_episodes(*store, "agent-1", c.conversation, c.tags, c.limit);
    auto scanned = related_episodes(scanning, "agent-1", c.conversation, c.tags, c.limit);
    ASSERT_TRUE(indexed) << indexed.error();
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(turn_ids(*indexed), turn_ids(*scanned))
        << c.conversation.value_or("(none)") << " " << c.tags.size() << " " << c.limit;
  }
  // The first case reads through the index.
  auto plan = store->database().prepare(
      "EXPLAIN QUERY PLAN SELECT payload FROM vesk_graph_nodes WHERE node_type = 'episode' AND "
      "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.node_type.conversation_id') "
      "END = 'c1' ORDER BY timestamp DESC");
  ASSERT_TRUE(plan);
  std::string steps;
  while (auto row = plan->step()) {
    if (!*row) break;
    steps += plan->column_text(3) + "\n";
  }
  EXPECT_NE(steps.find("idx_vesk_episode_conversation"), std::string::npos) << steps;
}

}  // namespace
}  // namespace vesk::memory
