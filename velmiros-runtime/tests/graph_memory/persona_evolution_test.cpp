// The persona axes of an agent: the signals a turn gives, how they move the scores, the switch,
// and the snapshot node that keeps the scores in the agent's memory graph.
#include "velmiros/runtime/graph_memory/persona_evolution.hpp"
#include "velmiros/runtime/graph_memory/persona_traits.hpp"

#include <gtest/gtest.h>

#include "../test_env.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;
using Axis = PersonaAxis;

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
  EXPECT_EQ(render_persona_traits_line({persona("terse", 0.8f), fact, persona("shy", 0.09f),
                                        persona("curious", 0.1f)}),
            "\n\n[Persona traits active: terse (strength=0.80), curious (strength=0.10)]");
  EXPECT_FALSE(render_persona_traits_line({persona("shy", 0.09f), fact}));
  EXPECT_FALSE(render_persona_traits_line({}));
}

TEST(PersonaEvolution, TurnsGiveTheirSignalsInOrder) {
  struct Case {
    PersonaTurnInput turn;
    std::vector<std::pair<Axis, float>> signals;  // axis and value x weight
  };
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
    ASSERT_EQ(signals.size(), c.signals.size());
    for (std::size_t i = 0; i < signals.size(); ++i) {
      EXPECT_EQ(signals[i].axis, c.signals[i].first);
      EXPECT_FLOAT_EQ(signals[i].value * signals[i].weight, c.signals[i].second);
    }
  }
}

TEST(PersonaEvolution, ScoresMoveAFifthOfTheWayAndTheSwitchReadsItsWords) {
  auto engine = new_persona_engine("agent-1");
  EXPECT_EQ(ingest_axis_signals(engine, {{0.8f, 0.6f, Axis::Instrumentality}}), 1u);
  EXPECT_FLOAT_EQ(engine.axes[Axis::Instrumentality].score, 0.496f);
  EXPECT_EQ(engine.axes[Axis::Instrumentality].observations, 1u);
  seed_persona_axes(engine, {Axis::Curiosity}, 0.9f);
  nudge_axis(engine, Axis::Curiosity, 0.5f);
  EXPECT_FLOAT_EQ(engine.axes[Axis::Curiosity].score, 0.82f);
  // A signal for an axis the engine lacks is skipped.
  engine.axes.erase(Axis::Verbosity);
  EXPECT_EQ(ingest_axis_signals(engine, {{1.0f, 1.0f, Axis::Verbosity}}), 0u);

  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {" OFF ", false}, {"0", false}, {"disabled", true}, {"", true}}) {
    const auto env = value ? test_env({{"VESK_PERSONA_EVOLUTION", *value}}) : test_env({});
    EXPECT_EQ(persona_evolution_enabled(env), on) << value.value_or("unset");
  }
  EXPECT_EQ(parse_persona_axis(" curiosity "), Axis::Curiosity);
  EXPECT_EQ(parse_persona_axis("CURIOSITY"), std::nullopt);
}

TEST(PersonaEvolution, SnapshotNodeIsCreatedThenUpdatedInPlaceAndRestored) {
  test_support::TestDir home;
  const auto path = vm::graph_database_path(home.path(), "agent-1");
  std::filesystem::create_directories(path.parent_path());
  auto store = vm::open_graph_memory_store(path);
  ASSERT_TRUE(store) << store.error();
  auto engine = new_persona_engine("agent-1");
  engine.axes[Axis::Curiosity].score = 0.7f;
  engine.axes[Axis::Systematicity].score = 0.66f;
  ASSERT_TRUE(write_engine_snapshot("agent-1", *store, snapshot_persona_engine(engine)));
  ASSERT_TRUE(write_engine_snapshot("agent-1", *store, snapshot_persona_engine(engine)));
  auto nodes = store->query_nodes_by_type("persona");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  const auto& persona = std::get<vm::PersonaNode>((*nodes)[0].node_type);
  EXPECT_EQ(persona.trait_name, "axis_evolution_snapshot");
  EXPECT_EQ(persona.evolution_cycle, 2u);
  EXPECT_EQ(persona.dominant_axes, (std::vector<std::string>{"Curiosity", "Systematicity"}));
  EXPECT_EQ(persona.source, vm::PersonaSource::Evolved);
  EXPECT_EQ(persona.agent_id, "agent-1");
  EXPECT_EQ(persona.axis_scores.size(), 5u);

  // Stored names restore by their first letter in either case; other spellings are ignored.
  auto edited = (*nodes)[0];
  auto& scores = std::get<vm::PersonaNode>(edited.node_type).axis_scores;
  scores = {{"curiosity", 0.9f}, {"VERBOSITY", 0.1f}, {"Persistence", 3.0f}};
  ASSERT_TRUE(store->write_node(edited));
  auto restored = new_persona_engine("agent-1");
  ASSERT_TRUE(restore_axes_from_store(restored, *store));
  EXPECT_FLOAT_EQ(restored.axes[Axis::Curiosity].score, 0.9f);
  EXPECT_FLOAT_EQ(restored.axes[Axis::Verbosity].score, 0.5f);
  EXPECT_FLOAT_EQ(restored.axes[Axis::Persistence].score, 1.0f);
  // Another agent's engine finds nothing of this one's.
  auto other = new_persona_engine("agent-2");
  ASSERT_TRUE(restore_axes_from_store(other, *store));
  EXPECT_FLOAT_EQ(other.axes[Axis::Curiosity].score, 0.5f);

  auto refused = write_engine_snapshot("agent-2", *store, snapshot_persona_engine(engine));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "PersonaSnapshot agent_id agent-1 does not match engine agent_id agent-2");
}

}  // namespace
}  // namespace velmiros::runtime
