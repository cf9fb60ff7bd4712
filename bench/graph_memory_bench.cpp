// An agent's memory graph on a real database file: single node writes, a batch import,
// full-text search and recent-episode reads over 100,000 nodes, and the commits of turns' writes
// with a node search over the file they made.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/memory_node.hpp"
#include "vesk/memory/reading.hpp"

namespace {

using namespace vesk::memory;

constexpr std::string_view kAgent = "bench-agent";
constexpr std::size_t kNodes = 100'000;

using velmiros::test_support::TestDir;

GraphMemoryStore open(const TestDir& home) {
  auto store = open_graph_memory_store(home.path() / kGraphDatabaseFile);
  if (!store) throw std::runtime_error(store.error().text());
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
    if (auto r = import_graph_batch(store_, snapshot); !r)
      throw std::runtime_error(r.error().text());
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
    if (!written) state.SkipWithError(written.error().text().c_str());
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
    if (auto r = import_graph_batch(store, snapshot); !r)
      state.SkipWithError(r.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ImportBatch1000)->Unit(benchmark::kMillisecond);

void BM_SearchNodes100k(benchmark::State& state) {
  auto& store = filled().store();
  for (auto _ : state) {
    auto found = search_nodes_fts(store, kAgent, "linker symbol", std::nullopt, 20);
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchNodes100k)->Unit(benchmark::kMillisecond);

void BM_SearchFailures100k(benchmark::State& state) {
  auto& store = filled().store();
  for (auto _ : state) {
    auto found = search_failures_fts(store, kAgent, "disk quota", 20);
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchFailures100k)->Unit(benchmark::kMillisecond);

void BM_RecentEpisodes100k(benchmark::State& state) {
  auto& store = filled().store();
  for (auto _ : state) {
    auto found = store.recent_episodes_since(1'700'050'000, 50);
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RecentEpisodes100k)->Unit(benchmark::kMillisecond);

// The four nodes a chat turn writes after its reply, as a bench run stores them.
const std::vector<VeskMemoryNode>& turn_nodes() {
  static const std::vector<VeskMemoryNode> nodes = [] {
    std::vector<VeskMemoryNode> out;
    for (std::string_view text : {
             R"({"id":"427357c3-dc6f-4216-b0d5-bd6e96418397","memory_category":"trajectory","importance_score":0.5,"agent_id":"e93884bf-3060-47e3-9b44-eafafce1f52b","node_type":{"type":"trajectory","trajectory":{"episode_id":"6d571ffa-bf7e-4e8d-b7b6-4e735b2a6ed4","recorded_at":1797842036,"session_id":"bdd4fa78-3ec6-4e26-b316-17cff3ef8fd7","project_id":null,"vesk_source_hash":null,"outcome":"success","steps":[],"duration_ms":0,"frame_vars":{"compression_semantic_score":1.0,"vitals_trust":0.550000011920929}}},"edges":[]})",
             R"({"id":"6d571ffa-bf7e-4e8d-b7b6-4e735b2a6ed4","memory_category":"episodic","importance_score":0.5,"agent_id":"e93884bf-3060-47e3-9b44-eafafce1f52b","node_type":{"type":"episode","turn_id":"eba98b2f-0bdc-40e4-b3de-a44f72c859fe","timestamp":1797842036,"tool_calls":[],"delegation_to":null,"trace_event":{"agent_id":"e93884bf-3060-47e3-9b44-eafafce1f52b","compression":{"compressed_tokens_est":2,"elapsed_ms":0,"mode":"off","original_tokens_est":2,"savings_ratio_pct":0.0,"semantic_preservation_score":1.0,"tokens_saved_est":0}},"turn_index":0,"user_message_tokens":0,"assistant_response_tokens":0,"tools_invoked":[],"persona_signals_emitted":[],"sentiment":null,"flagged":false,"conversation_id":"","follows_episode_id":"03ae885c-42be-42e6-bf72-d0386bf64ebb","vitals_gate":"pass","vitals_phase":"reasoning:0.55","vitals_trust":0.55},"edges":[]})",
             R"({"id":"0914e7fe-fd0d-4d9a-9bc4-2d61ae3f6ed1","memory_category":"persona","importance_score":0.5,"agent_id":"e93884bf-3060-47e3-9b44-eafafce1f52b","node_type":{"type":"persona","trait_name":"axis_evolution_snapshot","strength":0.5,"learned_from":[],"layer":"base","source":"evolved","strength_floor":0.0,"locked":false,"relevance_score":0.0,"provenance_episode_ids":[],"evolution_log":[],"axis_scores":{"Curiosity":0.5,"Instrumentality":0.5,"Persistence":0.5,"Systematicity":0.5,"Verbosity":0.5},"evolution_cycle":268,"last_evolved":"2026-12-21T08:33:56Z","agent_id":"e93884bf-3060-47e3-9b44-eafafce1f52b","dominant_axes":[]},"edges":[]})",
             R"({"id":"5d0b6885-64d5-47e6-a53d-1312af74f0bd","memory_category":"semantic","importance_score":0.5,"agent_id":"e93884bf-3060-47e3-9b44-eafafce1f52b","node_type":{"type":"semantic","fact":"MCP readiness snapshot: {\"checks\":[\"calendar\",\"repo_intelligence\"],\"ready\":{\"calendar\":false,\"repo_intelligence\":false},\"v\":1}","confidence":0.95,"source_turn_id":"ac698477-186f-4b4e-a306-f776a66f3387","topic_cluster":null,"source_episode_id":"ac698477-186f-4b4e-a306-f776a66f3387","contradiction_ids":[],"last_referenced_at":1797842036,"reference_count":267,"decay_eligible":true,"tags":["readiness","mcp","planner","readiness:calendar","readiness:repo_intelligence"],"recurrence_count":0,"_last_ref_snapshot":0},"edges":[]})"}) {
      auto node = memory_node_from_json(text);
      if (!node) throw std::runtime_error(node.error().message);
      out.push_back(std::move(*node));
    }
    return out;
  }();
  return nodes;
}

// The storage text of each of those nodes, as stores write it.
void BM_TurnNodesStorageText(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& node : turn_nodes()) benchmark::DoNotOptimize(memory_node_to_json(node));
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_TurnNodesStorageText)->Unit(benchmark::kMicrosecond);

// The same text through the node's document value.
void BM_TurnNodesValueText(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& node : turn_nodes()) {
      benchmark::DoNotOptimize(compact_text(memory_node_to_value(node)));
    }
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_TurnNodesValueText)->Unit(benchmark::kMicrosecond);

// Writes the nodes a benchmark starts from; a failed write ends the benchmark with its error.
void write_nodes(benchmark::State& state, GraphMemoryStore& store,
                 std::initializer_list<const VeskMemoryNode*> nodes) {
  for (const auto* node : nodes) {
    if (auto written = store.write_node(*node); !written) state.SkipWithError(written.error().text().c_str());
  }
}

// A turn's write-back of a recalled fact's reference count and its persona snapshot, each read
// from the store, changed and written in the turn's transaction, then read again as the next
// turn's recall reads them; `kept` writes them as the writer does (the count by the store,
// the persona with write_node_keeping_parsed), else each read and then written with write_node.
void turn_rewrites(benchmark::State& state, bool kept) {
  TestDir home;
  auto store = open(home);
  const auto& persona = turn_nodes()[2];
  const auto& fact = turn_nodes()[3];
  write_nodes(state, store, {&persona, &fact});
  for (auto _ : state) {
    state.PauseTiming();
    if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
    store.defer_search_rows();
    state.ResumeTiming();
    for (const auto* node : {&fact, &persona}) {
      if (kept && node == &fact) {
        if (!store.count_fact_reference(fact.id, 1'797'842'036)) state.SkipWithError("count");
        continue;
      }
      auto shared = store.read_shared_node(node->id);
      if (!shared || !*shared) state.SkipWithError("read");
      auto changed = **shared;
      if (auto* f = std::get_if<SemanticNode>(&changed.node_type)) {
        ++f->reference_count;
        f->last_referenced_at += 1;
      } else {
        auto& p = std::get<PersonaNode>(changed.node_type);
        ++p.evolution_cycle;
        p.axis_scores["Curiosity"] = 0.5f + static_cast<float>(p.evolution_cycle % 7) / 100.0f;
      }
      auto written = kept ? store.write_node_keeping_parsed(std::move(changed)) : store.write_node(changed);
      if (!written) state.SkipWithError(written.error().text().c_str());
    }
    // The commit is the same for both and many times their difference: left out.
    state.PauseTiming();
    if (!store.commit()) state.SkipWithError("commit");
    state.ResumeTiming();
    for (const auto* node : {&fact, &persona}) {
      benchmark::DoNotOptimize(store.read_shared_node(node->id));
    }
  }
}
void BM_TurnRewritesPlain(benchmark::State& state) {
  turn_rewrites(state, false);
}
BENCHMARK(BM_TurnRewritesPlain)->Unit(benchmark::kMicrosecond)->Iterations(300);
void BM_TurnRewritesKept(benchmark::State& state) {
  turn_rewrites(state, true);
}
BENCHMARK(BM_TurnRewritesKept)->Unit(benchmark::kMicrosecond)->Iterations(300);

// A turn's new episode and trajectory nodes (fresh ids) written into one open transaction,
// its commit left out; `fresh` writes them with write_new_node, else with write_node.
void turn_new_nodes(benchmark::State& state, bool fresh) {
  TestDir home;
  auto store = open(home);
  std::vector<std::pair<VeskMemoryNode, VeskMemoryNode>> turns(state.max_iterations);
  for (auto& [episode, trajectory] : turns) {
    episode = turn_nodes()[1];
    trajectory = turn_nodes()[0];
    episode.id = velmiros::base::new_uuid_v4();
    trajectory.id = velmiros::base::new_uuid_v4();
  }
  if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
  store.defer_search_rows();
  std::size_t turn = 0;
  for (auto _ : state) {
    const auto& [episode, trajectory] = turns[turn++ % turns.size()];
    for (const auto* node : {&episode, &trajectory}) {
      auto written = fresh ? store.write_new_node(*node) : store.write_node(*node);
      if (!written) state.SkipWithError(written.error().text().c_str());
    }
  }
  store.drop_deferred_search_rows();
  // The writes were only timed: a ROLLBACK that fails has no transaction left to end.
  (void)store.database().exec("ROLLBACK");
}
void BM_TurnNewNodesPlain(benchmark::State& state) {
  turn_new_nodes(state, false);
}
BENCHMARK(BM_TurnNewNodesPlain)->Unit(benchmark::kMicrosecond)->Iterations(10000);
void BM_TurnNewNodesFresh(benchmark::State& state) {
  turn_new_nodes(state, true);
}
BENCHMARK(BM_TurnNewNodesFresh)->Unit(benchmark::kMicrosecond)->Iterations(10000);

// One turn's writes after its reply, `turns` times: a new episode and trajectory (`linked`: the
// trajectory of the episode, the episode of a turn of its own), the recalled fact's count and
// the persona snapshot rewritten. With `previous` (the last turn's episode, if any) also the two
// edges a turn adds: its trajectory's to its episode and its episode's to the one before.
void write_turns(benchmark::State& state, GraphMemoryStore& store, const VeskMemoryNode& persona,
                 const VeskMemoryNode& fact, std::uint32_t& cycle, int turns, bool linked,
                 std::optional<Uuid>* previous = nullptr) {
  for (int turn = 0; turn < turns; ++turn) {
    auto episode = turn_nodes()[1];
    auto trajectory = turn_nodes()[0];
    episode.id = velmiros::base::new_uuid_v4();
    trajectory.id = velmiros::base::new_uuid_v4();
    if (linked) {
      std::get<TrajectoryNode>(trajectory.node_type).episode_id = episode.id;
      std::get<EpisodicNode>(episode.node_type).turn_id = velmiros::base::new_uuid_v4();
    }
    auto changed = persona;
    std::get<PersonaNode>(changed.node_type).evolution_cycle = ++cycle;
    if (!store.write_new_node(episode) || !store.write_new_node(trajectory) ||
        !store.count_fact_reference(fact.id, 1'797'842'036 + cycle) ||
        !store.write_node_keeping_parsed(std::move(changed))) {
      state.SkipWithError("write");
    }
    if (!previous) continue;
    if (!store.insert_graph_edge_from_written(trajectory.id, episode.id, "trajectory_of") ||
        (*previous && !store.insert_graph_edge_from_written(episode.id, **previous, "follows"))) {
      state.SkipWithError("edge");
    }
    *previous = episode.id;
  }
}

// The full-text rows made at the commit of a turn's writes after its reply (a new episode and
// trajectory, the recalled fact's count and the persona snapshot rewritten); the writes and the
// commit itself are left out. `turns` turns share each commit.
void search_rows_at_commit(benchmark::State& state, int turns) {
  TestDir home;
  auto store = open(home);
  const auto& persona = turn_nodes()[2];
  const auto& fact = turn_nodes()[3];
  write_nodes(state, store, {&persona, &fact});
  std::uint32_t cycle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
    store.defer_search_rows();
    write_turns(state, store, persona, fact, cycle, turns, false);
    state.ResumeTiming();
    store.make_deferred_search_rows();
    state.PauseTiming();
    if (!store.commit()) state.SkipWithError("commit");
    state.ResumeTiming();
  }
}
void BM_SearchRowsAtCommit1(benchmark::State& state) {
  search_rows_at_commit(state, 1);
}
BENCHMARK(BM_SearchRowsAtCommit1)->Unit(benchmark::kMicrosecond)->Iterations(2000);
void BM_SearchRowsAtCommit8(benchmark::State& state) {
  search_rows_at_commit(state, 8);
}
BENCHMARK(BM_SearchRowsAtCommit8)->Unit(benchmark::kMicrosecond)->Iterations(500);

// A turn's failure recall (the failures' full-text search) in a graph that holds a failure,
// inside the transaction that holds the turns' writes after their replies (8 turns a commit,
// each turn's writes before the next turn's recall); the writes and commits are left out.
void BM_FailureRecallOverHeldTurns(benchmark::State& state) {
  TestDir home;
  auto store = open(home);
  const auto& persona = turn_nodes()[2];
  const auto& fact = turn_nodes()[3];
  VeskMemoryNode failure;
  failure.id = velmiros::base::new_uuid_v4();
  failure.agent_id = persona.agent_id;
  failure.memory_category = MemoryCategory::Failure;
  failure.node_type = FailureNode{1'797'842'036, "tool_runner:error", "shell",     std::nullopt,
                                  std::nullopt,  "ping broke",        std::nullopt};
  write_nodes(state, store, {&persona, &fact, &failure});
  std::uint32_t cycle = 0;
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (turn++ % 8 == 0) {
      if (store.database().in_transaction() && !store.commit()) state.SkipWithError("commit");
      if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
      store.defer_search_rows();
    }
    write_turns(state, store, persona, fact, cycle, 1, true);
    state.ResumeTiming();
    auto found = search_failures_fts(store, persona.agent_id, "ping", 8);
    if (!found || found->empty()) state.SkipWithError("search");
  }
  if (!store.commit()) state.SkipWithError("commit");
}
BENCHMARK(BM_FailureRecallOverHeldTurns)->Unit(benchmark::kMicrosecond)->Iterations(2000);

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The commit of held turns' writes after their replies, `turns` turns a commit, over a file
// that keeps growing as a running agent's does: the full-text rows made at the commit, the
// index's flush and its merges, and the commit itself. The writes are left out.
void commits_of_turns(benchmark::State& state, int turns) {
  TestDir home;
  auto store = open(home);
  const auto& persona = turn_nodes()[2];
  const auto& fact = turn_nodes()[3];
  write_nodes(state, store, {&persona, &fact});
  std::uint32_t cycle = 0;
  std::chrono::nanoseconds longest{};
  for (auto _ : state) {
    state.PauseTiming();
    if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
    store.defer_search_rows();
    write_turns(state, store, persona, fact, cycle, turns, true);
    state.ResumeTiming();
    const auto start = thread_cpu_time();
    if (!store.commit()) state.SkipWithError("commit");
    longest = std::max(longest, thread_cpu_time() - start);
  }
  state.SetItemsProcessed(state.iterations() * turns);
  // A merge of the index's segments makes some commits much longer than the others (the
  // commit's own processor time: the log's writes and syncs wait on a shared disk).
  state.counters["longest_cpu_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK_CAPTURE(commits_of_turns, 1, 1)->Unit(benchmark::kMicrosecond)->Iterations(4000);
BENCHMARK_CAPTURE(commits_of_turns, 8, 8)->Unit(benchmark::kMicrosecond)->Iterations(500);
// The same over 40,000 turns, where the index's merges reach its higher levels.
BENCHMARK_CAPTURE(commits_of_turns, 8_long, 8)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK_CAPTURE(commits_of_turns, 16, 16)->Unit(benchmark::kMicrosecond)->Iterations(250);

// Bursts of commits of held turns' writes, 16 commits of 8 turns each, with a quiet moment after
// each burst; `quiet_merges` runs the index's merges then, in steps of `pages` pages until it
// has none left, as the writer does once the store is idle. The figure is the bursts' commits;
// the counters give their longest and the quiet merges' longest step (the wait of a turn that
// arrives during one), each the processor time of this thread.
void commits_in_bursts(benchmark::State& state, bool quiet_merges, int pages) {
  constexpr int kCommits = 16;
  constexpr int kTurns = 8;
  TestDir home;
  auto store = open(home);
  const auto& persona = turn_nodes()[2];
  const auto& fact = turn_nodes()[3];
  write_nodes(state, store, {&persona, &fact});
  std::uint32_t cycle = 0;
  std::chrono::nanoseconds longest{};
  std::chrono::nanoseconds longest_step{};
  std::chrono::nanoseconds quiet{};
  std::int64_t steps = 0;
  for (auto _ : state) {
    for (int commit = 0; commit < kCommits; ++commit) {
      state.PauseTiming();
      if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
      store.defer_search_rows();
      write_turns(state, store, persona, fact, cycle, kTurns, true);
      state.ResumeTiming();
      const auto start = thread_cpu_time();
      if (!store.commit()) state.SkipWithError("commit");
      longest = std::max(longest, thread_cpu_time() - start);
    }
    state.PauseTiming();
    while (quiet_merges) {
      const auto start = thread_cpu_time();
      auto merged = store.merge_search_index(pages);
      const auto spent = thread_cpu_time() - start;
      longest_step = std::max(longest_step, spent);
      quiet += spent;
      ++steps;
      if (!merged) state.SkipWithError(merged.error().text().c_str());
      if (!merged || !*merged) break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCommits * kTurns);
  using Ms = std::chrono::duration<double, std::milli>;
  state.counters["longest_cpu_ms"] = Ms(longest).count();
  state.counters["longest_step_ms"] = Ms(longest_step).count();
  state.counters["steps_per_burst"] = static_cast<double>(steps) / state.iterations();
  state.counters["quiet_cpu_ms_per_burst"] = Ms(quiet).count() / state.iterations();
}
BENCHMARK_CAPTURE(commits_in_bursts, merged_in_commits, false, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
BENCHMARK_CAPTURE(commits_in_bursts, merged_when_quiet_16, true, 16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
BENCHMARK_CAPTURE(commits_in_bursts, merged_when_quiet_64, true, 64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
// The same over 40,000 turns, where the merges reach the index's higher levels.
BENCHMARK_CAPTURE(commits_in_bursts, merged_in_commits_long, false, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(312);
BENCHMARK_CAPTURE(commits_in_bursts, merged_when_quiet_16_long, true, 16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(312);

// A node search over a file that many commits of turns' writes made, its index in as many
// segments as those commits leave it.
void BM_SearchNodesAfterCommits(benchmark::State& state) {
  TestDir home;
  auto store = open(home);
  std::uint32_t cycle = 0;
  std::vector<std::string> sought;
  for (int commit = 0; commit < 500; ++commit) {
    if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
    store.defer_search_rows();
    for (int turn = 0; turn < 8; ++turn) {
      auto episode = turn_nodes()[1];
      episode.id = velmiros::base::new_uuid_v4();
      std::get<EpisodicNode>(episode.node_type).turn_id = velmiros::base::new_uuid_v4();
      std::get<EpisodicNode>(episode.node_type).timestamp = 1'797'842'036 + ++cycle;
      if (!store.write_new_node(episode)) state.SkipWithError("write");
      if (cycle % 400 == 0) sought.push_back(velmiros::base::to_string(episode.id).substr(0, 8));
    }
    if (!store.commit()) state.SkipWithError("commit");
  }
  const std::string agent = turn_nodes()[1].agent_id;
  std::size_t next = 0;
  for (auto _ : state) {
    auto found = search_nodes_fts(store, agent, sought[next++ % sought.size()], std::nullopt, 20);
    if (!found || found->empty()) state.SkipWithError("search");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchNodesAfterCommits)->Unit(benchmark::kMicrosecond);


// The export written as the export after turns writes it: over the file's old bytes, which it
// is then cut to.
void write_export_file(benchmark::State& state, GraphMemoryStore& store, std::string_view agent,
                       SnapshotTexts& texts, const std::filesystem::path& path) {
  std::vector<char> buffer(64 * 1024);
  std::ofstream out;
  auto written = write_agent_graph_indented(store, agent, texts, [&]() -> std::ostream& {
    out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.open(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!out.is_open()) {
      out.clear();
      out.open(path, std::ios::binary | std::ios::trunc);
    }
    return out;
  });
  const std::streamoff length = out.tellp();
  out.close();
  if (!written || !out || length < 0) {
    state.SkipWithError("export");
    return;
  }
  if (std::filesystem::file_size(path) > static_cast<std::uintmax_t>(length))
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(length));
}

// An agent's graph exported after each turn with the texts kept from its previous export, as
// the export after turns writes it: `nodes` nodes of a running agent's kinds, of which each turn
// adds an episode and a trajectory with their two edges and rewrites the recalled fact and the
// persona snapshot (those writes and their commit left out).
void kept_export(benchmark::State& state) {
  TestDir home;
  auto store = open(home);
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto& persona = turn_nodes()[2];
  const auto& fact = turn_nodes()[3];
  write_nodes(state, store, {&persona, &fact});
  std::uint32_t cycle = 0;
  std::optional<Uuid> previous;
  if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
  store.defer_search_rows();
  write_turns(state, store, persona, fact, cycle, static_cast<int>((count - 2) / 2), true,
              &previous);
  if (!store.commit()) state.SkipWithError("commit");
  const auto agent = persona.agent_id;
  auto texts = new_snapshot_texts();
  const auto path = home.path() / "export.json";
  write_export_file(state, store, agent, *texts, path);
  for (auto _ : state) {
    state.PauseTiming();
    if (!store.database().exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
    store.defer_search_rows();
    write_turns(state, store, persona, fact, cycle, 1, true, &previous);
    if (!store.commit()) state.SkipWithError("commit");
    state.ResumeTiming();
    write_export_file(state, store, agent, *texts, path);
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(kept_export)
    ->Arg(220)
    ->Arg(1000)
    ->Arg(6400)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
