// The graph-extractor step of the post-turn pass on a real graph file: what it announces, when
// the correction tick stores the axes, and a graph it cannot read failing the pass; the pass's
// writes announced only once their commit is over.
#include "velmiros/runtime/graph_memory/graph_extractor_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_env.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/persona_evolution.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;

constexpr std::string_view kAgent = "agent-1";

class GraphExtractorStepTest : public ::testing::Test {
 public:
  void SetUp() override { open_fresh(); }

  // A writer over an empty graph in a home of its own.
  void open_fresh() {
    home_ = std::make_unique<test_support::TestDir>();
    notices_.clear();
    auto opened = AgentGraphMemoryWriter::open(
        home_->path(), std::string(kAgent),
        [this](std::string, std::string kind,
               std::optional<GraphMemoryWriteProvenance> provenance) {
          notices_.emplace_back(std::move(kind), provenance.value_or(GraphMemoryWriteProvenance{}));
        },
        test_env({}));
    ASSERT_TRUE(opened) << opened.error().text();
    writer_ = *opened;
  }

  void write(vm::VeskMemoryNode node) {
    node.agent_id = std::string(kAgent);
    auto written =
        writer_->with_store([&](vm::GraphMemoryStore& store) { return store.write_node(node); });
    ASSERT_TRUE(written && *written);
  }

  // The agent's axis snapshot node, if one is stored.
  std::optional<vm::PersonaNode> axis_snapshot() {
    std::optional<vm::PersonaNode> found;
    const auto read = writer_->with_store([&](vm::GraphMemoryStore& store) {
      auto nodes = store.query_nodes_by_type("persona");
      if (!nodes) return false;
      for (const auto& node : *nodes) {
        const auto* persona = std::get_if<vm::PersonaNode>(&node.node_type);
        if (persona && persona->trait_name == vesk::runtime::kAxisSnapshotTrait) found = *persona;
      }
      return true;
    });
    EXPECT_EQ(read, std::optional<bool>(true));
    return found;
  }

  std::unique_ptr<test_support::TestDir> home_;
  std::shared_ptr<AgentGraphMemoryWriter> writer_;
  std::vector<std::pair<std::string, GraphMemoryWriteProvenance>> notices_;
};

vm::VeskMemoryNode persona_trait(std::string name) {
  vm::VeskMemoryNode node;
  node.id = base::new_uuid_v4();
  node.memory_category = vm::MemoryCategory::Persona;
  vm::PersonaNode trait;
  trait.trait_name = std::move(name);
  trait.strength = 0.8f;
  node.node_type = trait;
  return node;
}

vm::VeskMemoryNode episode_emitting(std::string signal) {
  vm::VeskMemoryNode node;
  node.id = base::new_uuid_v4();
  node.memory_category = vm::MemoryCategory::Episodic;
  vm::EpisodicNode episode;
  episode.turn_id = base::new_uuid_v4();
  episode.timestamp = base::now_unix_seconds();
  episode.persona_signals_emitted = {std::move(signal)};
  node.node_type = episode;
  return node;
}

TEST_F(GraphExtractorStepTest, AnnouncesTheRunAndStoresTheTickOnlyForAnAgentWithPersonaNodes) {
  struct Case {
    std::string name;
    std::function<void(GraphExtractorStepTest&)> seed;
    std::string reason;
    std::size_t merged;
    bool snapshot_stored;
  };
  const std::vector<Case> cases = {
      // Nothing to merge and no persona node: the axes move in memory only.
      {"empty graph", [](GraphExtractorStepTest&) {}, "persona_correction_tick", 0, false},
      // A persona node of the agent: the scores the tick pulled are stored.
      {"persona trait", [](GraphExtractorStepTest& t) { t.write(persona_trait("terse")); },
       "persona_correction_tick", 0, true},
      // A successful episode's emitted axis is merged: no tick, the run's own snapshot.
      {"emitted signal",
       [](GraphExtractorStepTest& t) { t.write(episode_emitting("Curiosity:0.9")); },
       "graph_extractor_pass", 1, true},
  };
  for (const auto& c : cases) {
    open_fresh();
    c.seed(*this);
    const auto step = run_graph_extractor_step(*writer_, false);
    EXPECT_FALSE(step.failed) << c.name << ": " << extraction_report_text(step.report);
    EXPECT_EQ(step.report.merged_signals.size(), c.merged) << c.name;
    ASSERT_EQ(notices_.size(), 1u) << c.name;
    const auto& [kind, provenance] = notices_[0];
    EXPECT_EQ(kind, "persona") << c.name;
    EXPECT_EQ(provenance.node_kind, "persona") << c.name;
    EXPECT_EQ(provenance.reason, c.reason) << c.name;
    EXPECT_EQ(provenance.summary, "Persona evolution: " + std::to_string(c.merged) +
                                      " signals merged, 0 semantic rows touched")
        << c.name;
    const auto snapshot = axis_snapshot();
    EXPECT_EQ(snapshot.has_value(), c.snapshot_stored) << c.name;
    if (snapshot && c.merged > 0) {
      EXPECT_GT(snapshot->axis_scores.at("Curiosity"), 0.5f) << c.name;
    }
  }
}

TEST_F(GraphExtractorStepTest, AGraphThatCannotBeReadFailsThePassAndItsCounter) {
  // A fact row whose payload no reader takes: every query of the facts fails.
  (void)writer_->with_store([&](vm::GraphMemoryStore& store) {
    return store.database().exec(
        "INSERT INTO vesk_graph_nodes (id, node_type, payload, timestamp) VALUES "
        "('00000000-0000-4000-8000-000000000001', 'semantic', 'not json', 1)");
  });
  const auto step = run_graph_extractor_step(*writer_, true);
  EXPECT_TRUE(step.failed);
  EXPECT_TRUE(step.report.extract_error || step.report.pattern_error);
  EXPECT_NE(extraction_report_text(step.report).find("ExtractionReport { agent_id: \"agent-1\""),
            std::string::npos);

  const auto failed_before = post_turn_counters().failed.load();
  const auto succeeded_before = post_turn_counters().succeeded.load();
  post_turn_graph_pass(*writer_, PersonaTurnInput{}, false);
  EXPECT_EQ(post_turn_counters().failed.load(), failed_before + 1);
  EXPECT_EQ(post_turn_counters().succeeded.load(), succeeded_before);
}

// The axis snapshots another connection of the file reads now: what a listener that hears of a
// write and looks at the graph finds.
std::size_t committed_snapshots(const test_support::TestDir& home) {
  auto store = vm::GraphMemoryStore::open(vm::graph_database_path(home.path(), kAgent));
  if (!store) return 0;
  auto nodes = store->query_nodes_by_type("persona");
  if (!nodes) return 0;
  return static_cast<std::size_t>(std::count_if(nodes->begin(), nodes->end(), [](const auto& n) {
    const auto* persona = std::get_if<vm::PersonaNode>(&n.node_type);
    return persona && persona->trait_name == vesk::runtime::kAxisSnapshotTrait;
  }));
}

TEST_F(GraphExtractorStepTest, ThePassAnnouncesItsPersonaWritesOnceTheyAreCommitted) {
  write(persona_trait("terse"));
  std::vector<std::size_t> seen;
  auto opened = AgentGraphMemoryWriter::open(
      home_->path(), std::string(kAgent),
      [&](std::string, std::string kind, std::optional<GraphMemoryWriteProvenance>) {
        if (kind == "persona") seen.push_back(committed_snapshots(*home_));
      },
      test_env({}));
  ASSERT_TRUE(opened) << opened.error().text();
  post_turn_graph_pass(**opened, PersonaTurnInput{{"shell_exec"}, std::nullopt}, false);
  // The extractor's tick and the turn's axes: both heard of, each when the other connection
  // already reads the snapshot they wrote.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(committed_snapshots(*home_), 1u);
}

TEST_F(GraphExtractorStepTest, WritesThatThrowAnnounceNothingAndLeaveNothing) {
  const auto before = committed_snapshots(*home_);
  EXPECT_THROW(writer_->write_together_then_announce([&] {
    write(persona_trait("terse"));
    writer_->notify("persona", GraphMemoryWriteProvenance{});
    throw std::runtime_error("interrupted");
  }),
               std::runtime_error);
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(committed_snapshots(*home_), before);
  // The same writes without the throw are announced after their commit.
  writer_->write_together_then_announce(
      [&] { writer_->notify("persona", GraphMemoryWriteProvenance{}); });
  EXPECT_EQ(notices_.size(), 1u);
}

}  // namespace
}  // namespace velmiros::runtime
