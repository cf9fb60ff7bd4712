// The persona axes of an agent: the signals a turn gives, how they move the scores, the switch,
// and the snapshot node that keeps the scores in the agent's memory graph.
#include "velmiros/runtime/graph_memory/persona_evolution.hpp"
#include "velmiros/runtime/graph_memory/persona_traits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "test_env.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;
using Axis = PersonaAxis;

// Checks the prompt line that lists persona traits and the engine that keeps five axis scores for
// an agent. A turn becomes signals through turn_axis_signals, ingest_axis_signals moves the
// scores, and write_engine_snapshot keeps them in one persona node of the agent's graph, from
// which restore_axes_from_store reads them back. evolve_stored_axes does the restore, the signals
// and the write in one call, and is held to the same outcome as the separate steps. The tests that
// need a graph create the database's parent directory before opening the store.
TEST(PersonaTraits, OnlyTraitsAtTheStrengthFloorAreListedInTheirOrder) {
  const auto persona = [](std::string name, float strength) {
    vm::VeskMemoryNode node;
    vm::PersonaNode trait;
    trait.trait_name = std::move(name);
    trait.strength = strength;
    node.node_type = trait;
    return node;
  };
  vm::VeskMemoryNode fact;
  fact.node_type = vm::SemanticNode{};
  // The floor is 0.1 and is itself included: 0.10 is listed and 0.09 is dropped. The semantic node
  // between the traits is passed over.
  EXPECT_EQ(render_persona_traits_line(
                {persona("terse", 0.8f), fact, persona("shy", 0.09f), persona("curious", 0.1f)}),
            "\n\n[Persona traits active: terse (strength=0.80), curious (strength=0.10)]");
  // When no trait is left the result is empty altogether, so no heading appears without traits.
  EXPECT_FALSE(render_persona_traits_line({persona("shy", 0.09f), fact}));
  EXPECT_FALSE(render_persona_traits_line({}));
}

TEST(PersonaEvolution, TurnsGiveTheirSignalsInOrder) {
  struct Case {
    PersonaTurnInput turn;
    std::vector<std::pair<Axis, float>> signals;  // axis and value x weight
  };
  // Signals are not merged by axis: the first turn gives Curiosity twice. "vesk" and
  // "MCP_VESK_RUN" count for Instrumentality but "veskit" does not, so the word has to stand apart
  // in the tool name, in either case. A turn without tools gives nothing.
  const std::vector<Case> cases = {
      {{{"shell_exec", "web_fetch"}, "helper"},
       {{Axis::Instrumentality, 0.48f},
        {Axis::Curiosity, 0.35f},
        {Axis::Systematicity, 0.3f},
        {Axis::Curiosity, 0.22f}}},
      {{{"vesk"}, std::nullopt}, {{Axis::Instrumentality, 0.48f}, {Axis::Systematicity, 0.3f}}},
      {{{"veskit"}, std::nullopt}, {{Axis::Systematicity, 0.3f}}},
      {{{"MCP_VESK_RUN"}, std::nullopt},
       {{Axis::Instrumentality, 0.48f}, {Axis::Systematicity, 0.3f}}},
      {{{}, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    const auto signals = turn_axis_signals(c.turn);
    // Fatal on purpose, because the loop indexes both lists by the same position.
    ASSERT_EQ(signals.size(), c.signals.size());
    for (std::size_t i = 0; i < signals.size(); ++i) {
      EXPECT_EQ(signals[i].axis, c.signals[i].first);
      // Only the product is fixed here, so a change that splits it differently between value and
      // weight passes this test.
      EXPECT_FLOAT_EQ(signals[i].value * signals[i].weight, c.signals[i].second);
    }
  }
}

TEST(PersonaEvolution, ScoresMoveAFifthOfTheWayAndTheSwitchReadsItsWords) {
  auto engine = new_persona_engine("agent-1");
  EXPECT_EQ(ingest_axis_signals(engine, {{0.8f, 0.6f, Axis::Instrumentality}}), 1u);
  // The target is value times weight, 0.8 x 0.6 = 0.48. From the starting score of 0.5 the step is
  // 0.5 + 0.2 x (0.48 - 0.5) = 0.496, so a signal can also lower a score that lies above its
  // product.
  EXPECT_FLOAT_EQ(engine.axes[Axis::Instrumentality].score, 0.496f);
  EXPECT_EQ(engine.axes[Axis::Instrumentality].sample_count, 1u);
  seed_persona_axes(engine, {Axis::Curiosity}, 0.9f);
  nudge_axis(engine, Axis::Curiosity, 0.5f);
  // The same fifth of the way from the seeded score: 0.9 + 0.2 x (0.5 - 0.9) = 0.82.
  EXPECT_FLOAT_EQ(engine.axes[Axis::Curiosity].score, 0.82f);
  // A signal for an axis the engine lacks is skipped.
  engine.axes.erase(Axis::Verbosity);
  // The return value counts the signals that were applied, not those that were passed in.
  EXPECT_EQ(ingest_axis_signals(engine, {{1.0f, 1.0f, Axis::Verbosity}}), 0u);

  // The switch is on unless it reads a word for off, with spaces and case ignored. "disabled" is
  // not such a word and an empty value is not one either, so both leave it on.
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {" OFF ", false}, {"0", false}, {"disabled", true}, {"", true}}) {
    const auto env = value ? test_env({{"VESK_PERSONA_EVOLUTION", *value}}) : test_env({});
    EXPECT_EQ(persona_evolution_enabled(env), on) << value.value_or("unset");
  }
  // Spaces around the name are dropped, but a name all in capitals is not accepted. The restore
  // from stored names follows the same rule.
  EXPECT_EQ(parse_persona_axis(" curiosity "), Axis::Curiosity);
  EXPECT_EQ(parse_persona_axis("CURIOSITY"), std::nullopt);
}

TEST(PersonaEvolution, SnapshotNodeIsCreatedThenUpdatedInPlaceAndRestored) {
  test_support::TestDir home;
  const auto path = vm::graph_database_path(home.path(), "agent-1");
  std::filesystem::create_directories(path.parent_path());
  auto store = vm::open_graph_memory_store(path);
  ASSERT_TRUE(store) << store.error().text();
  auto engine = new_persona_engine("agent-1");
  // Two axes are raised and the other three keep the starting score of 0.5, which is too low to be
  // named among the dominant axes.
  engine.axes[Axis::Curiosity].score = 0.7f;
  engine.axes[Axis::Systematicity].score = 0.66f;
  ASSERT_TRUE(write_engine_snapshot("agent-1", *store, snapshot_persona_engine(engine)));
  // The second write has to find the node of the first and update it; a second node would fail the
  // size check below.
  ASSERT_TRUE(write_engine_snapshot("agent-1", *store, snapshot_persona_engine(engine)));
  auto nodes = store->query_nodes_by_type("persona");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  const auto& persona = std::get<vm::PersonaNode>((*nodes)[0].node_type);
  EXPECT_EQ(persona.trait_name, "axis_evolution_snapshot");
  // The cycle counts the writes: 1 when the node is created, 2 after the update.
  EXPECT_EQ(persona.evolution_cycle, 2u);
  EXPECT_EQ(persona.dominant_axes, (std::vector<std::string>{"Curiosity", "Systematicity"}));
  EXPECT_EQ(persona.source, vm::PersonaSource::Evolved);
  EXPECT_EQ(persona.agent_id, "agent-1");
  EXPECT_EQ(persona.axis_scores.size(), 5u);

  // Stored names restore by their first letter in either case; other spellings are ignored.
  auto edited = (*nodes)[0];
  auto& scores = std::get<vm::PersonaNode>(edited.node_type).axis_scores;
  // One name per outcome: "curiosity" is restored as 0.9, "VERBOSITY" is ignored and leaves its
  // axis at 0.5, and the 3.0 of "Persistence" is brought down to 1.0.
  scores = {{"curiosity", 0.9f}, {"VERBOSITY", 0.1f}, {"Persistence", 3.0f}};
  ASSERT_TRUE(store->write_node(edited));
  auto restored = new_persona_engine("agent-1");
  ASSERT_TRUE(restore_axes_from_store(restored, *store));
  EXPECT_FLOAT_EQ(restored.axes[Axis::Curiosity].score, 0.9f);
  EXPECT_FLOAT_EQ(restored.axes[Axis::Verbosity].score, 0.5f);
  EXPECT_FLOAT_EQ(restored.axes[Axis::Persistence].score, 1.0f);
  // Another agent's engine finds nothing of this one's.
  auto other = new_persona_engine("agent-2");
  // Finding no snapshot is a success, and the engine keeps its starting scores.
  ASSERT_TRUE(restore_axes_from_store(other, *store));
  EXPECT_FLOAT_EQ(other.axes[Axis::Curiosity].score, 0.5f);

  // The snapshot carries the agent id of the engine it was taken from, and a write under another
  // id is refused, so one agent's scores do not end up in another's node.
  auto refused = write_engine_snapshot("agent-2", *store, snapshot_persona_engine(engine));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            GraphMemoryError::invalid_input(
                "PersonaSnapshot agent_id agent-1 does not match engine agent_id agent-2"));
}

// One read of the persona nodes for the restore and the write stores what the two steps, each
// reading them itself, store: the same node chosen and the same scores, counts and axes; also
// inside the write transaction a turn's writes are held in, where the written row is the one
// the read found.
TEST(PersonaEvolution, EvolvingInOneReadStoresWhatRestoreThenWriteStores) {
  // The agent id is set on the node and in its payload. "systematicity" is in lower case so that
  // each restore also goes through the matching of names.
  const auto snapshot = [](std::string agent, std::uint32_t cycle, float curiosity) {
    auto node = vm::new_persona_node("axis_evolution_snapshot", 0.5f, {});
    node.agent_id = agent;
    auto& persona = std::get<vm::PersonaNode>(node.node_type);
    persona.agent_id = agent;
    persona.evolution_cycle = cycle;
    persona.axis_scores = {{"Curiosity", curiosity}, {"systematicity", 0.9f}};
    return node;
  };
  // An ordinary trait is a persona node too, and must be neither restored from nor overwritten as
  // the snapshot.
  auto trait = vm::new_persona_node("terse", 0.8f, {});
  trait.agent_id = "agent-1";
  struct Case {
    std::string name;
    std::vector<vm::VeskMemoryNode> stored;  // oldest first
    std::vector<AxisSignal> signals;
  };
  // In the third case the scores start from the newer node with Curiosity 0.95, while the node
  // rewritten is the older one of cycle 9. The last two cases have no signals, so they compare the
  // restore and the write alone.
  const std::vector<Case> cases = {
      {"no snapshot yet", {trait}, {{0.8f, 0.6f, Axis::Instrumentality}}},
      {"one snapshot", {snapshot("agent-1", 4, 0.2f), trait}, {{0.7f, 0.5f, Axis::Curiosity}}},
      // The restore reads the newest snapshot, the write the one of the greatest cycle.
      {"a newer snapshot of a lower cycle",
       {snapshot("agent-1", 9, 0.3f), snapshot("agent-1", 2, 0.95f)},
       {{0.6f, 0.5f, Axis::Systematicity}}},
      {"equal cycles", {snapshot("agent-1", 3, 0.4f), snapshot("agent-1", 3, 0.8f)}, {}},
      {"another agent's snapshot only", {snapshot("agent-2", 7, 0.9f)}, {}},
  };
  // The node that was written, without what differs between two writes a moment apart.
  const auto written = [](vm::GraphMemoryStore& store, const std::set<std::string>& before) {
    std::vector<vm::VeskMemoryNode> out;
    auto nodes = store.query_nodes_by_type("persona");
    for (auto node : *nodes) {
      auto& persona = std::get<vm::PersonaNode>(node.node_type);
      // A node created during the run gets a fresh id in each store, so that id is blanked. Ids
      // that were there before are kept, which makes an update of the wrong node show up as a
      // difference.
      if (!before.contains(base::to_string(node.id))) node.id = {};
      persona.last_evolved.clear();
      out.push_back(std::move(node));
    }
    // Sorted after the blanking, so the comparison does not depend on the order in which each
    // store returns its rows.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return vm::memory_node_to_json(a) < vm::memory_node_to_json(b);
    });
    return out;
  };
  for (const auto& c : cases) {
    test_support::TestDir home;
    std::vector<vm::GraphMemoryStore> stores;
    std::set<std::string> ids;
    // These names only give each store its own database path; the nodes and engines inside belong
    // to the agents of the case. The stores are used below by position: 0 for one read, 1 for two
    // steps, 2 for the held transaction.
    for (const char* agent : {"one-read", "two-reads", "one-read-held"}) {
      const auto path = vm::graph_database_path(home.path(), agent);
      std::filesystem::create_directories(path.parent_path());
      auto store = vm::open_graph_memory_store(path);
      ASSERT_TRUE(store) << store.error().text();
      for (std::size_t i = 0; i < c.stored.size(); ++i) {
        const auto& node = c.stored[i];
        ASSERT_TRUE(store->write_node(node));
        // The same nodes go into all three stores, so one set of known ids serves them all.
        ids.insert(base::to_string(node.id));
        // Distinct timestamps keep the newest-first order of the rows certain.
        ASSERT_TRUE(store->database().exec(
            "UPDATE vesk_graph_nodes SET timestamp = " + std::to_string(1000 + i) +
            " WHERE id = '" + base::to_string(node.id) + "'"));
      }
      stores.push_back(std::move(*store));
    }
    auto one = new_persona_engine("agent-1");
    ASSERT_TRUE(evolve_stored_axes(one, stores[0], c.signals)) << c.name;
    auto held = new_persona_engine("agent-1");
    // SQLite does not allow a BEGIN inside an open transaction, so the call below has to do its
    // write within this one.
    ASSERT_TRUE(stores[2].database().exec("BEGIN IMMEDIATE"));
    stores[2].defer_search_rows();
    ASSERT_TRUE(evolve_stored_axes(held, stores[2], c.signals)) << c.name;
    // The rows are compared only after this commit, as they are finally stored.
    ASSERT_TRUE(stores[2].commit()) << c.name;
    auto two = new_persona_engine("agent-1");
    // The order matters: a restore after the signals would replace the scores they had just moved.
    ASSERT_TRUE(restore_axes_from_store(two, stores[1])) << c.name;
    // The count is not looked at: the snapshot written from the engine is.
    (void)ingest_axis_signals(two, c.signals);
    ASSERT_TRUE(write_engine_snapshot("agent-1", stores[1], snapshot_persona_engine(two)))
        << c.name;
    for (const auto axis : kPersonaAxes) {
      // Exact equality and not a tolerance: both ways must do the same float arithmetic in the
      // same order.
      EXPECT_EQ(one.axes[axis].score, two.axes[axis].score) << c.name;
      EXPECT_EQ(one.axes[axis].sample_count, two.axes[axis].sample_count) << c.name;
      EXPECT_EQ(held.axes[axis].score, two.axes[axis].score) << c.name;
    }
    EXPECT_EQ(written(stores[0], ids), written(stores[1], ids)) << c.name;
    EXPECT_EQ(written(stores[2], ids), written(stores[1], ids)) << c.name;
  }
}

// The snapshot written holds the engine's axes under their own names and nothing else, whatever
// names the stored snapshot held: the same five, others beside them, a spelling of one in
// another case, or more axes than the engine has.
TEST(PersonaEvolution, SnapshotWrittenHoldsExactlyTheEngineAxes) {
  const std::map<std::string, float> five = {{"Instrumentality", 0.1f},
                                             {"Verbosity", 0.2f},
                                             {"Persistence", 0.3f},
                                             {"Systematicity", 0.4f},
                                             {"Curiosity", 0.9f}};
  struct Case {
    std::string name;
    std::map<std::string, float> stored;
    std::optional<Axis> engine_lacks;
  };
  // "Mood" is no axis of the engine, so the write has to drop it instead of carrying it along.
  auto with_extra = five;
  with_extra["Mood"] = 0.7f;
  // The name is replaced and not added, so the stored map still has five entries. A check on the
  // number of names alone would miss the wrong spelling.
  auto respelled = five;
  respelled.erase("Verbosity");
  respelled["verbosity"] = 0.2f;
  const std::vector<Case> cases = {
      {"the engine's five", five, std::nullopt},
      {"another name beside them", with_extra, std::nullopt},
      {"one of them in another case", respelled, std::nullopt},
      {"an axis the engine lacks", five, Axis::Verbosity},
  };
  for (const auto& c : cases) {
    test_support::TestDir home;
    const auto path = vm::graph_database_path(home.path(), "agent-1");
    std::filesystem::create_directories(path.parent_path());
    auto store = vm::open_graph_memory_store(path);
    ASSERT_TRUE(store) << store.error().text();
    auto node = vm::new_persona_node("axis_evolution_snapshot", 0.5f, {});
    node.agent_id = "agent-1";
    auto& stored = std::get<vm::PersonaNode>(node.node_type);
    stored.agent_id = "agent-1";
    stored.evolution_cycle = 3;
    stored.axis_scores = c.stored;
    ASSERT_TRUE(store->write_node(node)) << c.name;
    auto engine = new_persona_engine("agent-1");
    // Here the stored snapshot has one axis more than the engine, and the node written must hold
    // four.
    if (c.engine_lacks) engine.axes.erase(*c.engine_lacks);
    // With Instrumentality stored as 0.1 and a signal worth 0.48, the score becomes 0.1 + 0.2 x
    // 0.38 = 0.176.
    ASSERT_TRUE(evolve_stored_axes(engine, *store, {{0.8f, 0.6f, Axis::Instrumentality}}))
        << c.name;
    // Taken from the engine after the call, so it holds the moved scores under the names
    // persona_axis_name gives.
    std::map<std::string, float> expected;
    for (const auto& [axis, state] : engine.axes) {
      expected[std::string(persona_axis_name(axis))] = state.score;
    }
    auto nodes = store->query_nodes_by_type("persona");
    ASSERT_TRUE(nodes) << c.name;
    ASSERT_EQ(nodes->size(), 1u) << c.name;
    const auto& written = std::get<vm::PersonaNode>((*nodes)[0].node_type);
    // The maps are compared whole, so a leftover name fails as much as a missing one. The cycle
    // going from 3 to 4 shows that the existing node was updated.
    EXPECT_EQ(written.axis_scores, expected) << c.name;
    EXPECT_EQ(written.evolution_cycle, 4u) << c.name;
  }
}

}  // namespace
}  // namespace velmiros::runtime
