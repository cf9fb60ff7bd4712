// Saving and loading sessions of growing length, and recalling from 100,000 memories, on a real
// database file in a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "velmiros/memory/semantic.hpp"
#include "velmiros/memory/substrate.hpp"

namespace {

using namespace velmiros;
using memory::MemorySubstrate;
using types::ContentBlock;
using types::Message;

class TempHome {
 public:
  TempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmiros-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path db() const { return path_ / "marlquin.db"; }

 private:
  std::filesystem::path path_;
};

std::shared_ptr<MemorySubstrate> open(const TempHome& home) {
  auto substrate = memory::open_memory_substrate(home.db(), 0.1f, types::MemoryConfig{});
  if (!substrate) throw std::runtime_error(substrate.error().text());
  return *substrate;
}

// A conversation that looks like a real one: questions, answers, and tool calls with results.
std::vector<Message> conversation(std::size_t length) {
  std::vector<Message> messages;
  messages.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    switch (i % 4) {
      case 0:
        messages.push_back({.role = types::Role::user,
                            .content = "Question " + std::to_string(i) +
                                       ": please look at the build log and tell me why the "
                                       "linker complains about a missing symbol."});
        break;
      case 1:
        messages.push_back({.role = types::Role::assistant,
                            .content = std::vector<ContentBlock>{
                                {ContentBlock::Text{"Let me read the log first.", std::nullopt}},
                                {ContentBlock::ToolUse{"call-" + std::to_string(i),
                                                       "file_read",
                                                       {{"path", "build/log.txt"}, {"lines", 200}},
                                                       {}}}}});
        break;
      case 2:
        messages.push_back(
            {.role = types::Role::user,
             .content = std::vector<ContentBlock>{{ContentBlock::ToolResult{
                 "call-" + std::to_string(i - 1), "file_read", std::string(300, 'l'), false}}}});
        break;
      default:
        messages.push_back({.role = types::Role::assistant,
                            .content = "The symbol is declared in a header but its source file "
                                       "is not part of the library target; add it to the glob."});
    }
  }
  return messages;
}

void BM_SaveSession(benchmark::State& state) {
  TempHome home;
  auto substrate = open(home);
  memory::Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  session.messages = conversation(static_cast<std::size_t>(state.range(0)));
  if (!substrate->sessions().save_session(session)) state.SkipWithError("first save failed");
  for (auto _ : state) {
    auto saved = substrate->sessions().save_session(session);
    if (!saved) state.SkipWithError(saved.error().text().c_str());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SaveSession)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_LoadSession(benchmark::State& state) {
  TempHome home;
  auto substrate = open(home);
  memory::Session session{.id = base::new_uuid_v4(), .agent_id = base::new_uuid_v4()};
  session.messages = conversation(static_cast<std::size_t>(state.range(0)));
  if (!substrate->sessions().save_session(session)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = substrate->sessions().get_session(session.id);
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

constexpr std::size_t kMemories = 100000;
constexpr std::size_t kDimensions = 384;

// 100,000 memories of 20 agents, each with an embedding, written in one transaction.
class RecallFixture {
 public:
  RecallFixture() : substrate_(open(home_)) {
    for (auto& agent : agents_) agent = base::new_uuid_v4();
    auto db = base::Database::open(home_.db());
    (void)db->exec("BEGIN");
    auto insert = db->prepare(
        "INSERT INTO memories (id, agent_id, content, source, scope, confidence, metadata, "
        "created_at, accessed_at, access_count, deleted, embedding) VALUES (?1, ?2, ?3, "
        "'\"conversation\"', 'episodic', 1.0, '{}', ?4, ?4, 0, 0, ?5)");
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<float> vector(kDimensions);
    for (std::size_t i = 0; i < kMemories; ++i) {
      for (auto& value : vector) value = normal(random);
      insert->reset();
      (void)insert->bind_text(1, base::to_string(base::new_uuid_v4()));
      (void)insert->bind_text(2, base::to_string(agents_[i % agents_.size()]));
      (void)insert->bind_text(
          3, "memory " + std::to_string(i) + " about topic " + std::to_string(i % 997));
      (void)insert->bind_text(4, "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "." +
                                     std::to_string(i) + "+00:00");
      (void)insert->bind_blob(5, memory::encode_embedding(vector));
      (void)insert->run();
    }
    (void)db->exec("COMMIT");
    query_.resize(kDimensions);
    for (auto& value : query_) value = normal(random);
  }

  MemorySubstrate& substrate() { return *substrate_; }
  const base::Uuid& agent() const { return agents_[3]; }
  const std::vector<float>& query() const { return query_; }

 private:
  TempHome home_;
  std::shared_ptr<MemorySubstrate> substrate_;
  std::array<base::Uuid, 20> agents_;
  std::vector<float> query_;
};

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
    auto found =
        fixture.substrate().semantic().recall_memories("", 10, std::nullopt, fixture.query());
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RecallAllAgents100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
