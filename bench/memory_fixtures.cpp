// Filling the benchmarks' databases: the temporary home, the turn memories and the 100,000
// embedded memories.
#include "memory_fixtures.hpp"

#include <stdlib.h>

#include <random>
#include <stdexcept>

#include "velmiros/base/time.hpp"
#include "velmiros/memory/semantic/semantic.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::bench {

using types::ContentBlock;
using types::Message;

// Builds the data the memory benchmarks run on: a temporary home, conversations, and rows for the
// memories table and the graph store. Memory rows are inserted with plain SQL, so the table must
// exist first, while graph nodes go through the store's own write call. Each bulk fill runs in one
// transaction, and failures to open, write or commit are thrown. Texts follow from the running
// index, so a caller can add a further batch by passing the next first index; the ids are new on
// every run.
TempHome::TempHome() {
  // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a mutable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmiros-bench-XXXXXX").string();
  path_ = ::mkdtemp(pattern.data());
}

TempHome::~TempHome() {
  // The overload with an error code reports a failed removal here instead of throwing, and a throw
  // leaving a destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<memory::MemorySubstrate> open_substrate(const TempHome& home) {
  auto substrate = memory::open_memory_substrate(home.db(), 0.1f, types::MemoryConfig{});
  if (!substrate) throw std::runtime_error(substrate.error().text());
  return *substrate;
}

// Repeats a cycle of four messages: question, tool call, tool result, answer. A length that is not
// a multiple of four stops inside the cycle: 10 messages end at i = 9, a tool call with no result
// after it.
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
        // The result names the call of the message before it: i = 6 answers "call-5", which i = 5
        // made.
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

namespace {

// A failed bind throws as a failed run does: a row short of a value would skew the figures.
void bind_or_throw(const base::SqliteResult<void>& bound) {
  if (!bound) throw std::runtime_error(bound.error().message);
}

}  // namespace

void store_turn_memories(const std::filesystem::path& db, const std::string& agent,
                         std::size_t first, std::size_t count) {
  if (count == 0) return;
  auto opened = base::Database::open(db);
  if (!opened) throw std::runtime_error(opened.error().message);
  // Without the wait a busy file fails the BEGIN below, which reports it.
  (void)opened->exec("PRAGMA busy_timeout=10000");
  // Takes the write lock at once, so any wait for another writer happens here and not at the first
  // insert.
  if (auto begun = opened->exec("BEGIN IMMEDIATE"); !begun) {
    throw std::runtime_error(begun.error().message);
  }
  // Prepared once and run for each row. ?4 fills both created_at and accessed_at, so four bound
  // values are enough.
  auto insert = opened->prepare(
      "INSERT INTO memories (id, agent_id, content, source, scope, confidence, metadata, "
      "created_at, accessed_at, access_count, deleted) VALUES (?1, ?2, ?3, "
      "'\"conversation\"', 'episodic', 1.0, '{}', ?4, ?4, 0, 0)");
  if (!insert) throw std::runtime_error(insert.error().message);
  for (std::size_t i = first; i < first + count; ++i) {
    // SQLite refuses new bindings on a statement that has run and was not reset. The reset keeps
    // the old values, so each pass must bind all four again.
    insert->reset();
    bind_or_throw(insert->bind_text(1, base::to_string(base::new_uuid_v4())));
    bind_or_throw(insert->bind_text(2, agent));
    bind_or_throw(insert->bind_text(
        3, "User asked: Question " + std::to_string(i) +
               ": please look at the build log and tell me why the linker complains about a "
               "missing symbol.\nI responded: The symbol is declared in a header but its source "
               "file is not part of the library target; add it to the glob."));
    bind_or_throw(insert->bind_text(4, "2026-01-01T00:00:00." + std::to_string(i) + "+00:00"));
    if (auto done = insert->run(); !done) throw std::runtime_error(done.error().message);
  }
  if (auto done = opened->exec("COMMIT"); !done) throw std::runtime_error(done.error().message);
  // The batch's pages go into the database file now, as a daemon's own commits have moved every
  // turn's by the time that many have been stored.
  // A checkpoint that cannot run leaves the pages in the log, which reads find as well.
  (void)opened->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The substrate is opened before the insert below, which needs the memories table. Members are
// initialised in the order they are declared, so home_ must be declared ahead of substrate_.
RecallFixture::RecallFixture() : substrate_(open_substrate(home_)) {
  for (auto& agent : agents_) agent = base::new_uuid_v4();
  auto db = base::Database::open(home_.db());
  if (!db) throw std::runtime_error(db.error().message);
  // A recall figure over fewer memories than it names would be wrong: every failure throws.
  if (auto begun = db->exec("BEGIN"); !begun) throw std::runtime_error(begun.error().message);
  auto insert = db->prepare(
      "INSERT INTO memories (id, agent_id, content, source, scope, confidence, metadata, "
      "created_at, accessed_at, access_count, deleted, embedding) VALUES (?1, ?2, ?3, "
      "'\"conversation\"', 'episodic', 1.0, '{}', ?4, ?4, 0, 0, ?5)");
  if (!insert) throw std::runtime_error(insert.error().message);
  // The fixed seed gives the same vectors on each run with the same standard library, which keeps
  // the figures comparable.
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  std::vector<float> vector(kDimensions);
  for (std::size_t i = 0; i < kMemories; ++i) {
    for (auto& value : vector) value = normal(random);
    insert->reset();
    bind_or_throw(insert->bind_text(1, base::to_string(base::new_uuid_v4())));
    // Agents take turns, so their shares differ by at most one row and a filter on one agent
    // leaves an even slice of the table.
    bind_or_throw(insert->bind_text(2, base::to_string(agents_[i % agents_.size()])));
    bind_or_throw(insert->bind_text(
        3, "memory " + std::to_string(i) + " about topic " + std::to_string(i % 997)));
    // The seconds run from 10 to 59, so they have two digits without padding: i = 75 gives 10 + 25
    // = 35 and the time 00:00:35.75.
    bind_or_throw(insert->bind_text(
        4, "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "." + std::to_string(i) + "+00:00"));
    bind_or_throw(insert->bind_blob(5, memory::encode_embedding(vector)));
    if (auto done = insert->run(); !done) throw std::runtime_error(done.error().message);
  }
  if (auto done = db->exec("COMMIT"); !done) throw std::runtime_error(done.error().message);
  query_.resize(kDimensions);
  // Drawn from the same generator after all the stored vectors, so a change to the number of
  // memories or dimensions also changes the query.
  for (auto& value : query_) value = normal(random);
}

// Writes three nodes a turn, an episode followed by two others, mostly facts. It opens no
// transaction itself; the caller decides whether the writes are grouped.
void add_graph_nodes(vesk::memory::GraphMemoryStore& store, const std::string& agent,
                     std::size_t first, std::size_t count) {
  namespace vm = vesk::memory;
  static const char* topics[] = {"release", "linker", "schema", "deploy", "budget", "review"};
  const auto now = base::now_unix_seconds();
  for (std::size_t i = first; i < first + count; ++i) {
    const auto turn = i / 3;
    vm::VeskMemoryNode node{.id = base::new_uuid_v4(), .agent_id = agent};
    if (i % 3 == 0) {
      vm::EpisodicNode episode;
      episode.turn_id = base::new_uuid_v4();
      // Spaces the nodes a second apart, ending just before now. With first = 0 and count = 300, i
      // = 0 lies 300 seconds back and i = 297 three. The unsigned difference stays between 1 and
      // count, so it cannot wrap.
      episode.timestamp = now - static_cast<std::int64_t>(count - (i - first));
      episode.user_message = "Question " + std::to_string(turn) +
                             ": please look at the build log and tell me why the linker fails.";
      episode.tools_invoked = {"turn"};
      node.memory_category = vm::MemoryCategory::Episodic;
      node.node_type = std::move(episode);
    } else if (i % 500 == 499) {
      node =
          vm::new_procedural_node("pattern-" + std::to_string(turn), {"shell", "file_read"}, 0.7f);
      // The assignment above replaced the whole node, including the agent set at its creation.
      node.agent_id = agent;
    } else {
      vm::SemanticNode fact;
      // For i = 4 this is turn 1 with the topic "budget" and the tag "topic:review". Multiples of
      // three are episodes, so "release" and "deploy" reach facts only through the tags.
      fact.fact = "The build of turn " + std::to_string(turn) + " needs the " +
                  topics[i % std::size(topics)] + " step first.";
      fact.topic_cluster = topics[i % std::size(topics)];
      fact.tags = {"topic:" + std::string(topics[(i + 1) % std::size(topics)]), "vitals:gate:pass"};
      // Since i is no multiple of three here, the confidence runs from 0.61 to 0.89; i = 4 gives
      // 0.64.
      fact.confidence = 0.6f + 0.01f * static_cast<float>(i % 30);
      fact.recurrence_count = static_cast<std::uint32_t>(i % 5);
      fact.source_turn_id = base::new_uuid_v4();
      node.memory_category = vm::MemoryCategory::Semantic;
      node.node_type = std::move(fact);
    }
    if (auto written = store.write_node(node); !written) {
      throw std::runtime_error(written.error().text());
    }
  }
}

void store_graph_nodes(const std::filesystem::path& db, const std::string& agent, std::size_t first,
                       std::size_t count) {
  if (count == 0) return;
  auto store = vesk::memory::open_graph_memory_store(db);
  if (!store) throw std::runtime_error(store.error().text());
  // The transaction must be on the store's own connection, or it would not enclose the node writes
  // and would hold the lock against them.
  auto& connection = store->database();
  (void)connection.exec("PRAGMA busy_timeout=10000");
  if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) {
    throw std::runtime_error(begun.error().message);
  }
  add_graph_nodes(*store, agent, first, count);
  // A node write that throws skips this line, so no part of the batch is committed.
  if (auto done = connection.exec("COMMIT"); !done) {
    throw std::runtime_error(done.error().message);
  }
}

}  // namespace velmiros::bench
