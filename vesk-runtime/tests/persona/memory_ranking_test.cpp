// The ranking of facts against a message's topics and the drifted persona snapshot.
#include "vesk/runtime/persona/memory_ranking.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"

namespace vesk::runtime {
namespace {

using testing::GraphTest;

// Each fact is followed by one space, so expected strings end in a space too. A node that is not
// semantic makes std::get throw.
std::string facts_of(const std::vector<memory::VeskMemoryNode>& nodes) {
  std::string out;
  for (const auto& node : nodes) out += std::get<memory::SemanticNode>(node.node_type).fact + " ";
  return out;
}

memory::VeskMemoryNode tagged(std::string name, std::vector<std::string> tags, float confidence) {
  auto node = GraphTest::fact(std::move(name));
  auto& fact = std::get<memory::SemanticNode>(node.node_type);
  fact.tags = std::move(tags);
  fact.confidence = confidence;
  return node;
}

TEST(MemoryRankingTest, TopicsThenTagsThenVitalsThenRecurrenceDecideTheOrder) {
  const std::vector<memory::VeskMemoryNode> nodes = {
      GraphTest::fact("plain", std::nullopt, 9),
      GraphTest::fact("twice", "GRAPH; graph", 0),
      GraphTest::fact("once-low", "graph", 1),
      GraphTest::fact("once-high", "graph", 4),
      tagged("tag", {"Topic: Graph"}, 0.7f),
      tagged("elevated", {"vitals:elevated"}, 0.7f),
      tagged("vital-pass", {"topic:graph", "vitals:x:pass"}, 0.9f),
  };
  // "twice" leads with recurrence 0 because two of its listed topics match "graph", while
  // "once-high" (4) and "once-low" (1) match once and are split by recurrence. A matching tag
  // ranks below a listed topic but still above "plain", whose recurrence is 9.
  EXPECT_EQ(facts_of(rank_semantics_by_topic("the graph store", nodes, 10)),
            "twice once-high once-low vital-pass tag plain elevated ");
  // No topic in the message: by recurrence alone, at most the limit.
  EXPECT_EQ(facts_of(rank_semantics_by_topic("  ", nodes, 2)), "plain once-high ");
  // Words that match no topic behave like a blank message: recurrences 9 and 4 fill the limit of
  // 2.
  EXPECT_EQ(facts_of(rank_semantics_by_topic("hello there", nodes, 2)), "plain once-high ");
}

TEST(MemoryRankingTest, APersonaIsShownOnlyOnceAnAxisLeftNeutral) {
  auto task = restore_persona_snapshot("a");
  // A score of 0.5005 still counts as neutral and 0.502 does not. One axis past that threshold is
  // enough.
  for (auto& [axis, state] : task.engine.axes) state.score = 0.5005f;
  EXPECT_FALSE(persona_snapshot_if_drifted(task));
  task.engine.axes[PersonaAxis::Curiosity].score = 0.502f;
  EXPECT_TRUE(persona_snapshot_if_drifted(task));
}

}  // namespace
}  // namespace vesk::runtime
