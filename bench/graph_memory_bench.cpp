// An agent's memory graph on a real database file: single node writes, a batch import, and
// full-text search and recent-episode reads over 100,000 nodes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"

namespace {

using namespace vesk::memory;

constexpr std::string_view kAgent = "bench-agent";
constexpr std::size_t kNodes = 100'000;

using velmiros::test_support::TestDir;

GraphMemoryStore open(const TestDir& home) {
  auto store = open_graph_memory_store(home.path() / kGraphDatabaseFile);
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}

const std::vector<std::string>& words() {
  static const std::vector<std::string> list = {
      "deploy", "linker",   "symbol", "timeout", "retry",  "cache",   "disk",  "quota",
      "socket", "refused",  "parser", "schema",  "commit", "branch",  "token", "budget",
      "review", "approval", "vector", "memory",  "shell",  "browser", "agent", "mission"};
  return list;
}

// Every third node a failure, every third an episode, the rest facts.
VeskMemoryNode make_node(std::size_t i, std::mt19937& random) {
  std::uniform_int_distribution<std::size_t> pick(0, words().size() - 1);
  std::string text = "node " + std::to_string(i);
  for (int w = 0; w < 8; ++w) text += " " + words()[pick(random)];
  VeskMemoryNode node;
  node.id = velmiros::base::new_uuid_v4();
  node.agent_id = std::string(kAgent);
  const auto time = static_cast<std::int64_t>(1'700'000'000 + i);
  switch (i % 3) {
    case 0:
      node.memory_category = MemoryCategory::Failure;
      node.node_type = FailureNode{
          time, "tool_runner:error", "shell", std::nullopt, std::nullopt, text, "session"};
      break;
    case 1: {
      EpisodicNode episode;
      episode.turn_id = velmiros::base::new_uuid_v4();
      episode.timestamp = time;
      episode.user_message = text;
      node.memory_category = MemoryCategory::Episodic;
      node.node_type = std::move(episode);
      break;
    }
    default: {
      SemanticNode fact;
      fact.fact = text;
      fact.source_turn_id = velmiros::base::new_uuid_v4();
      node.memory_category = MemoryCategory::Semantic;
      node.node_type = std::move(fact);
      break;
    }
  }
  return node;
}

class FilledGraph {
 public:
  FilledGraph() : store_(open(home_)) {
    std::mt19937 random(7);
    GraphSnapshot snapshot;
    snapshot.agent_id = std::string(kAgent);
    for (std::size_t i = 0; i < kNodes; ++i) snapshot.nodes.push_back(make_node(i, random));
    for (std::size_t i = 1; i < kNodes; i += 3) {
      snapshot.edges.push_back(
          {snapshot.nodes[i].id, snapshot.nodes[i - 1].id, "FAILED_WITH", 1.0f, std::nullopt});
    }
    if (auto r = import_graph_batch(store_, snapshot); !r) throw std::runtime_error(r.error());
  }
  GraphMemoryStore& store() { return store_; }

 private:
  TestDir home_;
  GraphMemoryStore store_;
};

FilledGraph& filled() {
  static FilledGraph graph;
  return graph;
}

void BM_WriteNode(benchmark::State& state) {
  TestDir home;
  auto store = open(home);
  std::mt19937 random(1);
  std::size_t i = 0;
  for (auto _ : state) {
    auto written = store.write_node(make_node(i++, random));
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteNode)->Unit(benchmark::kMicrosecond);

void BM_ImportBatch1000(benchmark::State& state) {
  TestDir home;
  auto store = open(home);
  std::mt19937 random(2);
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GraphSnapshot snapshot;
    snapshot.agent_id = std::string(kAgent);
    for (int n = 0; n < 1000; ++n) snapshot.nodes.push_back(make_node(next++, random));
    state.ResumeTiming();
    if (auto r = import_graph_batch(store, snapshot); !r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ImportBatch1000)->Unit(benchmark::kMillisecond);

void BM_SearchNodes100k(benchmark::State& state) {
  auto& store = filled().store();
  for (auto _ : state) {
    auto found = search_nodes_fts(store, kAgent, "linker symbol", std::nullopt, 20);
    if (!found) state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchNodes100k)->Unit(benchmark::kMillisecond);

void BM_SearchFailures100k(benchmark::State& state) {
  auto& store = filled().store();
  for (auto _ : state) {
    auto found = search_failures_fts(store, kAgent, "disk quota", 20);
    if (!found) state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchFailures100k)->Unit(benchmark::kMillisecond);

void BM_RecentEpisodes100k(benchmark::State& state) {
  auto& store = filled().store();
  for (auto _ : state) {
    auto found = store.recent_episodes_since(1'700'050'000, 50);
    if (!found) state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RecentEpisodes100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
