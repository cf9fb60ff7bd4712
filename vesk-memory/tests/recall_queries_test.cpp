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

}  // namespace
}  // namespace vesk::memory
