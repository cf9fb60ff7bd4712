// Databases the benchmarks fill: a temporary home, a conversation that looks like a real one,
// and 100,000 memories of 20 agents with embeddings.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmiros/memory/substrate/substrate.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::bench {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  std::filesystem::path db() const { return path_ / "marlquin.db"; }

 private:
  std::filesystem::path path_;
};

std::shared_ptr<memory::MemorySubstrate> open_substrate(const TempHome& home);

// Questions, answers, and tool calls with results, `length` messages.
std::vector<types::Message> conversation(std::size_t length);

// Stores `count` memories of `agent` in the main database at `db`, as its turns store them
// (the question asked and the answer, English text), in one transaction beside a running
// daemon; `first` numbers the first question.
void store_turn_memories(const std::filesystem::path& db, const std::string& agent,
                         std::size_t first, std::size_t count);

// Adds `count` nodes of `agent` to its memory graph at `db` as its turns leave them (per turn an
// episode of its message and facts with a topic and tags; a procedure every 500 nodes, as a
// turn's pattern is mostly one the graph holds already), in one
// transaction beside a running daemon; `first` numbers the first turn.
void store_graph_nodes(const std::filesystem::path& db, const std::string& agent, std::size_t first,
                       std::size_t count);
// The same nodes written through `store`, in whatever transaction it has open.
void add_graph_nodes(vesk::memory::GraphMemoryStore& store, const std::string& agent,
                     std::size_t first, std::size_t count);

inline constexpr std::size_t kMemories = 100000;
inline constexpr std::size_t kDimensions = 384;

// 100,000 memories of 20 agents, each with an embedding, written in one transaction.
class RecallFixture {
 public:
  RecallFixture();
  memory::MemorySubstrate& substrate() { return *substrate_; }
  const base::Uuid& agent() const { return agents_[3]; }
  const std::vector<float>& query() const { return query_; }

 private:
  TempHome home_;
  std::shared_ptr<memory::MemorySubstrate> substrate_;
  std::array<base::Uuid, 20> agents_;
  std::vector<float> query_;
};

}  // namespace velmiros::bench
