// Saving, encoding and loading sessions of growing length, and recalling from 100,000 memories, on a real
// database file in a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "memory_fixtures.hpp"
#include "velmiros/memory/semantic/semantic.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"

namespace {

using namespace velmiros;
using bench::conversation;
using bench::open_substrate;
using bench::RecallFixture;
using bench::TempHome;

// Times session saves, blob encoding, session loads and memory recalls with Google Benchmark. The
// session benchmarks each build a conversation of the requested length, and those that save or
// load do so in a temporary home of their own. The recall benchmarks share one filled fixture and
// differ in whether they pass a text or a vector, and in whether they filter by agent. Setup stays
// outside the timed loops.
void BM_SaveSession(benchmark::State& state) {
  TempHome home;
  auto substrate = open_substrate(home);
  memory::Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  session.messages = conversation(static_cast<std::size_t>(state.range(0)));
  // This save is not timed, so each timed one meets a session that is already stored. An error set
  // here, before the loop, keeps the loop from running at all.
  if (!substrate->sessions().save_session(session)) state.SkipWithError("first save failed");
  for (auto _ : state) {
    auto saved = substrate->sessions().save_session(session);
    if (!saved) state.SkipWithError(saved.error().text().c_str());
  }
  state.SetComplexityN(state.range(0));
}
// The three lengths also feed the growth curve that Complexity() fits, through the N set in the
// body.
BENCHMARK(BM_SaveSession)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The messages blob of a conversation as a turn saves it: the encoder alone, no database.
void BM_EncodeMessagesBlob(benchmark::State& state) {
  const auto messages = conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto blob = memory::encode_messages_blob(messages);
    benchmark::DoNotOptimize(blob);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EncodeMessagesBlob)->Arg(30)->Arg(300)->Arg(1000)->Arg(10000);

void BM_LoadSession(benchmark::State& state) {
  TempHome home;
  auto substrate = open_substrate(home);
  memory::Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  session.messages = conversation(static_cast<std::size_t>(state.range(0)));
  if (!substrate->sessions().save_session(session)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = substrate->sessions().get_session(session.id);
    // The first test catches a failed call, the second a call that worked but found no session.
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadSession)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Filled on the first call and kept until the program exits. The library may call a benchmark
// function several times while it settles the iteration count, and a local fixture would be filled
// again each time.
RecallFixture& recall_fixture() {
  static RecallFixture fixture;
  return fixture;
}

void BM_RecallText100k(benchmark::State& state) {
  auto& fixture = recall_fixture();
  for (auto _ : state) {
    auto found = fixture.substrate().semantic().recall_memories(
        "topic 42", 10, memory::MemoryFilter{.agent_id = fixture.agent()});
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RecallText100k)->Unit(benchmark::kMillisecond);

void BM_RecallVector100k(benchmark::State& state) {
  auto& fixture = recall_fixture();
  for (auto _ : state) {
    // The empty text leaves the query vector as the only search input.
    auto found = fixture.substrate().semantic().recall_memories(
        "", 10, memory::MemoryFilter{.agent_id = fixture.agent()}, fixture.query());
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RecallVector100k)->Unit(benchmark::kMillisecond);

void BM_RecallAllAgents100k(benchmark::State& state) {
  auto& fixture = recall_fixture();
  for (auto _ : state) {
    // Same vector and limit as the benchmark above but no agent filter, so the two figures show
    // what the filter changes.
    auto found =
        fixture.substrate().semantic().recall_memories("", 10, std::nullopt, fixture.query());
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RecallAllAgents100k)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
