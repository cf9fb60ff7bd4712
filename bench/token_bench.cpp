// Token counting as a turn does it: the first count (the vocabularies' load), the receipt of a
// small and a large memory block whose lines mostly stay from one turn to the next, and pieces
// the thread has not merged before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/graph_memory/memory_block.hpp"
#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"
#include "velmiros/runtime/prompt/token_count.hpp"

namespace {

using namespace velmiros::runtime;

// The block a bench daemon's turn carries: one fact whose counter changes every turn, two
// unchanged pattern lines and the persona line.
void BM_ReceiptSmallBlock(benchmark::State& state) {
  MemoryPromptContext block;
  block.pattern_candidates = {
      "vesk_empty_source_recovery -> mcp_vesk_vesk_get_started [candidate obs=1 fitness=0.90]",
      "vesk_path_not_found_recovery -> file_list -> mcp_vesk_vesk_get_started [candidate obs=1 "
      "fitness=0.85]"};
  const std::optional<std::string> persona =
      "\n\n[Persona traits active: axis_evolution_snapshot (strength=0.50)]";
  // The same three nodes are shown every turn, so their lines are restated ones.
  const velmiros::base::Uuid nodes[] = {velmiros::base::new_uuid_v4(),
                                        velmiros::base::new_uuid_v4(),
                                        velmiros::base::new_uuid_v4()};
  const std::string agent = velmiros::base::to_string(velmiros::base::new_uuid_v4());
  std::uint64_t turn = 0;
  for (auto _ : state) {
    block.known_facts = {
        "MCP readiness snapshot: {\"checks\":[\"calendar\",\"repo_intelligence\"],\"ready\":{"
        "\"calendar\":false,\"repo_intelligence\":false},\"v\":1} [conf=0.95 recur=0 refs=" +
        std::to_string(turn++) + " src=8f33ecf0]"};
    block.injected_lines = {
        {nodes[0], "semantic", "KnownFacts", block.known_facts[0]},
        {nodes[1], "pattern", "SuggestedPatternCandidates", block.pattern_candidates[0]},
        {nodes[2], "pattern", "SuggestedPatternCandidates", block.pattern_candidates[1]}};
    auto receipt =
        measure_graph_memory_prompt(GraphMemoryControls{}, block, persona, "gpt-4o", agent);
    benchmark::DoNotOptimize(receipt);
  }
}
BENCHMARK(BM_ReceiptSmallBlock)->Unit(benchmark::kMicrosecond);

// Eight full sections of eight lines; each turn one line of one section changes.
void BM_ReceiptLargeBlock(benchmark::State& state) {
  MemoryPromptContext block;
  std::vector<std::string>* sections[] = {&block.recent_attempts,     &block.failure_recall,
                                          &block.trajectory_recap,    &block.known_facts,
                                          &block.known_conflicts,     &block.pattern_candidates,
                                          &block.suggested_procedure, &block.suggested_next};
  for (std::size_t s = 0; s < 8; ++s) {
    for (int i = 0; i < 8; ++i) {
      sections[s]->push_back("step " + std::to_string(i) + " of section " + std::to_string(s) +
                             ": ran cargo build --release in /home/user/project_" +
                             std::to_string(s * 8 + i) + " and it failed with E0277 [conf=0.7" +
                             std::to_string(i) + " src=4a1b9c" + std::to_string(s) + "]");
    }
  }
  const std::optional<std::string> persona =
      "\n\n[Persona traits active: careful_reviewer (strength=0.80), terse (strength=0.40)]";
  std::uint64_t turn = 0;
  for (auto _ : state) {
    auto& line = (*sections[turn % 8])[turn % 7];
    line = "changed on turn " + std::to_string(turn) + " [refs=" + std::to_string(turn) + "]";
    ++turn;
    auto receipt =
        measure_graph_memory_prompt(GraphMemoryControls{}, block, persona, "gpt-4o", "agent-a");
    benchmark::DoNotOptimize(receipt);
  }
}
BENCHMARK(BM_ReceiptLargeBlock)->Unit(benchmark::kMicrosecond);

// Words the thread has not seen: every piece is merged from its bytes.
void BM_CountNewWords(benchmark::State& state) {
  std::uint64_t n = 1;
  std::string text;
  for (auto _ : state) {
    text.clear();
    for (int i = 0; i < 200; ++i) {
      text += ' ';
      for (std::uint64_t v = (n++) * 2654435761u; v > 0; v /= 23) {
        text += static_cast<char>('a' + v % 23);
      }
    }
    benchmark::DoNotOptimize(count_tokens_o200k(text));
    benchmark::DoNotOptimize(count_tokens_cl100k(text));
  }
}
BENCHMARK(BM_CountNewWords)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const bool loaded =
      count_tokens_o200k("first").has_value() && count_tokens_cl100k("first").has_value();
  const std::chrono::duration<double, std::milli> load = std::chrono::steady_clock::now() - start;
  std::printf("vocabularies %s in %.1f ms\n", loaded ? "loaded" : "missing", load.count());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
