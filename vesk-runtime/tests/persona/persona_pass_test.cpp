// The graph-extractor pass and the turn signal detector on a real store: an empty agent, a
// persona-only agent, recurring facts, the implicit-brevity run with its cool-down, formality
// runs, recurring topics and the tags written back to the episodes.
#include "vesk/runtime/persona/persona_pass.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"

namespace vesk::runtime {
namespace {

using testing::GraphTest;
using testing::kAgent;

// The fixture adds one episode shape to the graph helpers: a terse question with a long answer,
// which the brevity detector looks for.
class PersonaPassTest : public GraphTest {
 protected:
  // The question has 11 characters and the answer is set to 400 tokens, so the brevity has to be
  // inferred from the shape and not from anything the user asks for. The argument at is the
  // episode's time and gives the run its order.
  memory::VeskMemoryNode short_question_long_answer(std::int64_t at) {
    auto node = episode(at, "why is that");
    std::get<memory::EpisodicNode>(node.node_type).assistant_response_tokens = 400;
    return node;
  }
};

TEST_F(PersonaPassTest, AnEmptyGraphWritesNothingAndAPersonaOnlyAgentGetsItsSnapshot) {
  auto store = open_store();
  auto task = restore_persona_snapshot(std::string(kAgent));
  auto report = persona_turn_evolution(task, store);
  EXPECT_EQ(report.signals_extracted, 0u);
  EXPECT_FALSE(report.extract_error || report.pattern_error || report.persona_error);
  EXPECT_EQ(report.facts_written, 0u);
  EXPECT_EQ(report.persona_snapshot.axes.size(), 5u);
  EXPECT_TRUE(store.query_nodes_by_type("persona")->empty());
  // A pass that finds nothing is still counted by the detector.
  EXPECT_EQ(task.detector.pass_count, 1u);

  // Another agent's persona node does not count; the agent's own does.
  ASSERT_TRUE(store.write_node(owned(memory::new_persona_node("other", 0.5f, {}), "agent-2")));
  report = persona_turn_evolution(task, store);
  EXPECT_FALSE(report.extract_error || report.pattern_error || report.persona_error);
  // Still one persona node, the one of agent-2, so the pass wrote no snapshot for this agent. It
  // also shows that the query by type returns nodes of other agents.
  EXPECT_EQ(store.query_nodes_by_type("persona")->size(), 1u);
  ASSERT_TRUE(store.write_node(persona("mine", 0.5f)));
  report = persona_turn_evolution(task, store);
  EXPECT_FALSE(report.extract_error || report.pattern_error || report.persona_error);
  auto personas = store.query_nodes_by_type("persona");
  // The seeded "mine" node is a persona as well, so the nodes are filtered by
  // is_axis_snapshot_node; their plain number would not tell whether a snapshot was written.
  const auto snapshots = std::count_if(personas->begin(), personas->end(), [](const auto& node) {
    return is_axis_snapshot_node(node, kAgent);
  });
  EXPECT_EQ(snapshots, 1);
  // Once it exists its scores come back as persona signals of the next pass.
  auto next = persona_turn_evolution(task, store);
  // One signal comes back for each of the five axes in the snapshot.
  EXPECT_EQ(next.signals_extracted, 5u);
}

TEST_F(PersonaPassTest, AFactReferencedAgainCountsOneRecurrencePerPass) {
  auto store = open_store();
  auto referenced = fact("uses tabs");
  auto& semantic = std::get<memory::SemanticNode>(referenced.node_type);
  // The gap between 4 references and the snapshot of 2 is two, but the pass adds only one
  // recurrence. It then moves the snapshot up to 4, which closes the gap, so the second pass finds
  // nothing to update.
  semantic.reference_count = 4;
  semantic.last_ref_snapshot = 2;
  ASSERT_TRUE(store.write_node(referenced));
  auto task = restore_persona_snapshot(std::string(kAgent));
  auto first = persona_turn_evolution(task, store);
  EXPECT_EQ(first.semantic_nodes_updated, 1u);
  EXPECT_EQ(first.facts_written, 1u);
  const auto stored = std::get<memory::SemanticNode>((*store.read_node(referenced.id))->node_type);
  EXPECT_EQ(stored.recurrence_count, 1u);
  EXPECT_EQ(stored.last_ref_snapshot, 4u);
  EXPECT_EQ(persona_turn_evolution(task, store).semantic_nodes_updated, 0u);
}

TEST_F(PersonaPassTest, ImplicitBrevityNeedsARunOfTwoAndWaitsThreeEpisodesBetweenSignals) {
  auto store = open_store();
  std::vector<memory::VeskMemoryNode> episodes;
  // The times 100 to 104 put the episodes in a known order, so an index in the vector is also a
  // position in the run.
  for (int i = 0; i < 5; ++i) episodes.push_back(short_question_long_answer(100 + i));
  for (const auto& node : episodes) ASSERT_TRUE(store.write_node(node));
  TurnSignalDetector detector;
  // The detector is passed in by the caller and carries runs and cool-downs; a fresh one here
  // starts with no run.
  auto found = detect_persona_signals(store, kAgent, detector);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::size_t> tagged;
  // Updates name episodes by id, so they are mapped back to indexes. An update counts only if the
  // implicit-shape tag is its sole tag.
  for (const auto& update : found->updates) {
    for (std::size_t i = 0; i < episodes.size(); ++i) {
      if (update.id == episodes[i].id &&
          update.tags == std::vector<std::string>{"det:brevity:implicit_shape"}) {
        tagged.push_back(i);
      }
    }
  }
  // Index 0 starts the run and index 1 completes the two it needs. Indexes 2 and 3 have the same
  // shape but fall in the cool-down, and index 4, three episodes after the first signal, is tagged
  // again.
  EXPECT_EQ(tagged, (std::vector<std::size_t>{1, 4}));
  // The tags go onto the episodes once, however often they are appended.
  ASSERT_TRUE(append_signal_tags(store, found->updates));
  // Appending the same updates a second time must leave a single entry in persona_signals_emitted,
  // as the comparison below checks.
  ASSERT_TRUE(append_signal_tags(store, found->updates));
  const auto second = std::get<memory::EpisodicNode>((*store.read_node(episodes[1].id))->node_type);
  EXPECT_EQ(second.persona_signals_emitted, std::vector<std::string>{"det:brevity:implicit_shape"});
}

TEST_F(PersonaPassTest, FormalRunsAndRecurringTopicsGiveTheirSignalsWithCooldowns) {
  auto store = open_store();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.write_node(episode(10 + i, "The quarterly report is ready for review.")));
  }
  // The two topics differ only in spaces and case, and together they yield one Persistence signal,
  // not two.
  ASSERT_TRUE(store.write_node(fact("a", " Rust ", 3)));
  ASSERT_TRUE(store.write_node(fact("b", "rust", 3)));
  TurnSignalDetector detector;
  // Counts by axis, since one result mixes signals of several detectors.
  const auto count = [](const TurnSignals& s, PersonaAxis axis) {
    return std::count_if(s.signals.begin(), s.signals.end(),
                         [&](const auto& signal) { return signal.axis == axis; });
  };
  auto first = detect_persona_signals(store, kAgent, detector);
  ASSERT_TRUE(first);
  EXPECT_EQ(count(*first, PersonaAxis::Systematicity), 1);  // the third formal episode
  EXPECT_EQ(count(*first, PersonaAxis::Persistence), 1);
  EXPECT_EQ(detector.formality_run, 1u);  // the fourth began a new run
  // The same detector is reused on purpose, because the cool-down of a topic lives in it from one
  // call to the next. The unchanged facts give a signal on the first call, none on the second and
  // one again on the third.
  auto second = detect_persona_signals(store, kAgent, detector);
  EXPECT_EQ(count(*second, PersonaAxis::Persistence), 0);
  auto third = detect_persona_signals(store, kAgent, detector);
  EXPECT_EQ(count(*third, PersonaAxis::Persistence), 1);
}

}  // namespace
}  // namespace vesk::runtime
