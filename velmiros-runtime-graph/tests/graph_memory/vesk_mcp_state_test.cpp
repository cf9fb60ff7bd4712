// The VESK MCP recall: the graph-memory notes that win over the session's in-memory blocks (the
// newest tagged fact of the agent's own), and a recall without a database that creates none.
#include "velmiros/runtime/graph_memory/vesk_mcp_state.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/memory/promised_writes.hpp"

namespace velmiros::runtime {
namespace {

vesk::memory::VeskMemoryNode fact(std::string agent, std::string text, std::string tag) {
  vesk::memory::SemanticNode payload;
  payload.fact = std::move(text);
  payload.source_turn_id = base::new_uuid_v4();
  payload.tags = {std::move(tag)};
  vesk::memory::VeskMemoryNode node;
  node.id = base::new_uuid_v4();
  node.agent_id = std::move(agent);
  node.node_type = std::move(payload);
  return node;
}

TEST(VeskMcpState, PersistedNotesWinAndNoDatabaseIsCreated) {
  test_support::TestDir home;
  const auto agent = base::new_uuid_v4();
  const std::string id = base::to_string(agent);
  EXPECT_EQ(agent_memory_db_path(home.path(), "a1"),
            home.path() / "agents" / "a1" / "vesk_memory.db");

  const VeskMcpState memory{.capabilities = "memory caps",
                            .recommended_next = "memory next",
                            .contract_alignment = "aligned",
                            .wizard_state = "memory wizard"};
  EXPECT_EQ(vesk_mcp_state_snapshot(base::new_uuid_v4()), VeskMcpState{});
  const auto recalled = load_vesk_mcp_state(home.path(), memory, id);
  EXPECT_EQ(recalled.wizard_state, "memory wizard");
  EXPECT_FALSE(std::filesystem::exists(agent_memory_db_path(home.path(), id)));

  const auto path = agent_memory_db_path(home.path(), id);
  std::filesystem::create_directories(path.parent_path());
  {
    auto store = vesk::memory::open_graph_memory_store(path);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->write_node(fact(id, "stored wizard", std::string(kVeskMcpWizardStateTag))));
    ASSERT_TRUE(
        store->write_node(fact("someone-else", "not mine", std::string(kVeskMcpCapabilitiesTag))));
  }
  const auto merged = load_vesk_mcp_state(home.path(), memory, id);
  EXPECT_EQ(merged.wizard_state, "stored wizard");
  EXPECT_EQ(merged.capabilities, "memory caps");
  EXPECT_EQ(merged.contract_alignment, "aligned");
  // Without the id text only memory is asked.
  EXPECT_EQ(load_vesk_mcp_state(home.path(), memory, std::nullopt).wizard_state, "memory wizard");
}

// The turn's read goes through the store the agent's writer keeps open; after writes through
// that writer, through another connection and after the file was replaced, it reads what a
// connection opened for the read alone reads.
TEST(VeskMcpState, TheKeptStoreReadsWhatAFreshConnectionReads) {
  test_support::TestDir home;
  const std::string id = base::to_string(base::new_uuid_v4());
  const auto path = agent_memory_db_path(home.path(), id);
  const VeskMcpState memory{.wizard_state = "memory wizard"};
  auto same = [&](std::string_view step, std::optional<std::string> expected) {
    const auto kept = load_vesk_mcp_state(home.path(), memory, id);
    const auto fresh = load_persisted_mcp_note(home.path(), id, kVeskMcpWizardStateTag);
    EXPECT_EQ(fresh, expected) << step;
    EXPECT_EQ(kept.wizard_state, expected ? expected : memory.wizard_state) << step;
  };
  // Notes written in one second tie on their time; their ids then order them, as written.
  int written_notes = 0;
  auto note = [&](std::string text) {
    auto node = fact(id, std::move(text), std::string(kVeskMcpWizardStateTag));
    node.id = *base::parse_uuid(fmt::format("00000000-0000-4000-8000-{:012}", ++written_notes));
    return node;
  };
  auto writer = AgentGraphMemoryWriter::open(home.path(), id);
  ASSERT_TRUE(writer) << writer.error().text();
  same("empty graph", std::nullopt);
  auto written = (*writer)->with_store(
      [&](vesk::memory::GraphMemoryStore& store) { return store.write_node(note("one")); });
  ASSERT_TRUE(written && *written);
  same("written by the writer", "one");
  {
    auto other = vesk::memory::open_graph_memory_store(path);
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE(other->write_node(note("two")));
    same("written by another connection, still open", "two");
  }
  same("written by another connection", "two");
  // The file replaced: the new file is read, not the kept connection's old one.
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  {
    auto replaced = vesk::memory::open_graph_memory_store(path);
    ASSERT_TRUE(replaced) << replaced.error().text();
    ASSERT_TRUE(replaced->write_node(note("three")));
  }
  same("file replaced", "three");
  std::filesystem::remove(path);
  same("file removed", std::nullopt);
}

// The read looks at the file again only after waiting for the file's own promised writes: a
// file replaced by the writes it waited for is read anew, while a promise open for another
// agent's file does not make it miss a replacement made before the read.
TEST(VeskMcpState, TheReadAfterPromisedWritesSeesTheFileTheyLeft) {
  test_support::TestDir home;
  const std::string id = base::to_string(base::new_uuid_v4());
  const auto path = agent_memory_db_path(home.path(), id);
  const auto elsewhere = agent_memory_db_path(home.path(), "another-agent");
  int written_notes = 0;
  auto replace_with = [&](std::string text) {
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + end);
    std::filesystem::create_directories(path.parent_path());
    auto store = vesk::memory::open_graph_memory_store(path);
    ASSERT_TRUE(store) << store.error().text();
    auto node = fact(id, std::move(text), std::string(kVeskMcpWizardStateTag));
    node.id = *base::parse_uuid(fmt::format("00000000-0000-4000-8000-{:012}", ++written_notes));
    ASSERT_TRUE(store->write_node(node));
  };
  auto read = [&] { return load_vesk_mcp_state(home.path(), {}, id).wizard_state; };
  replace_with("first file");
  EXPECT_EQ(read(), "first file");

  // Another agent's promise stays open throughout.
  vesk::memory::promise_writes(elsewhere);
  replace_with("replaced between reads");
  EXPECT_EQ(read(), "replaced between reads");

  // The file's own promised writes replace it while the read waits for them.
  vesk::memory::promise_writes(path);
  std::thread keeper([&] {
    const vesk::memory::KeepingPromise keeping(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    replace_with("left by the promised writes");
    vesk::memory::keep_promise(path);
  });
  EXPECT_EQ(read(), "left by the promised writes");
  keeper.join();

  // Promised writes that remove the file leave nothing to read.
  vesk::memory::promise_writes(path);
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::filesystem::remove(path);
    vesk::memory::keep_promise(path);
  });
  EXPECT_EQ(read(), std::nullopt);
  remover.join();
  vesk::memory::keep_promise(elsewhere);
  EXPECT_EQ(vesk::memory::promised_writes_open(), 0u);
}

// The writer of a graph that is there: given exactly when a file check and a plain open would
// give one, never creating anything, and the notes it reads are the file's own, whatever the
// path holds.
TEST(VeskMcpState, AWriterIsGivenOnlyForAGraphThatIsThere) {
  test_support::TestDir home;
  const std::string wizard(kVeskMcpWizardStateTag);
  int agents = 0;
  struct Case {
    std::string name;
    // Puts something at the graph's path; returns the note the file holds, if any.
    std::function<std::optional<std::string>(const std::string& id,
                                             const std::filesystem::path& path)>
        make;
  };
  auto graph_with = [&](const std::filesystem::path& path, const std::string& id,
                        std::string text) {
    std::filesystem::create_directories(path.parent_path());
    auto store = vesk::memory::open_graph_memory_store(path);
    EXPECT_TRUE(store) << (store ? "" : store.error().text());
    if (store) {
      EXPECT_TRUE(store->write_node(fact(id, std::move(text), wizard)));
    }
    return std::optional<std::string>();
  };
  const std::vector<Case> cases = {
      {"no agent folder", [](auto&, auto&) { return std::optional<std::string>(); }},
      {"an empty agent folder",
       [](auto&, auto& path) {
         std::filesystem::create_directories(path.parent_path());
         return std::optional<std::string>();
       }},
      {"a folder at the path",
       [](auto&, auto& path) {
         std::filesystem::create_directories(path);
         return std::optional<std::string>();
       }},
      {"a FIFO at the path",
       [](auto&, auto& path) {
         std::filesystem::create_directories(path.parent_path());
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return std::optional<std::string>();
       }},
      {"a dangling link",
       [](auto&, auto& path) {
         std::filesystem::create_directories(path.parent_path());
         std::filesystem::create_symlink(path.parent_path() / "nowhere.db", path);
         return std::optional<std::string>();
       }},
      {"a graph file",
       [&](auto& id, auto& path) {
         graph_with(path, id, "in the file");
         return std::optional<std::string>("in the file");
       }},
      {"a link to a graph file",
       [&](auto& id, auto& path) {
         const auto target = home.path() / ("linked-" + id + ".db");
         graph_with(target, id, "through a link");
         std::filesystem::create_directories(path.parent_path());
         std::filesystem::create_symlink(target, path);
         return std::optional<std::string>("through a link");
       }},
      {"a graph file replaced after a turn read it",
       [&](auto& id, auto& path) {
         graph_with(path, id, "old file");
         EXPECT_EQ(load_vesk_mcp_state(home.path(), {}, id).wizard_state, "old file");
         for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + end);
         graph_with(path, id, "new file");
         return std::optional<std::string>("new file");
       }},
  };
  for (const auto& c : cases) {
    const std::string id = fmt::format("agent-{}", ++agents);
    const auto path = agent_memory_db_path(home.path(), id);
    const auto expected = c.make(id, path);
    std::error_code ec;
    const bool was_regular = std::filesystem::is_regular_file(path, ec);
    const auto status_before = std::filesystem::symlink_status(path, ec).type();
    auto writer = AgentGraphMemoryWriter::open_existing(home.path(), id);
    EXPECT_EQ(writer != nullptr, was_regular) << c.name;
    EXPECT_EQ(load_vesk_mcp_state(home.path(), {}, id).wizard_state, expected) << c.name;
    // Nothing made where nothing was, nothing replaced where something was.
    EXPECT_EQ(std::filesystem::symlink_status(path, ec).type(), status_before) << c.name;
    if (!writer) continue;
    EXPECT_EQ(writer->agent_id(), id) << c.name;
    // The same store as the writer a turn opens.
    auto opened = AgentGraphMemoryWriter::open(home.path(), id);
    ASSERT_TRUE(opened) << c.name;
    auto through_existing =
        writer->with_store([&](vesk::memory::GraphMemoryStore& store) { return &store; });
    auto through_open =
        (*opened)->with_store([&](vesk::memory::GraphMemoryStore& store) { return &store; });
    EXPECT_EQ(through_existing, through_open) << c.name;
  }
}

// The writer a turn's loop gets after its prompt's notes: the graph the notes were read from,
// with the loop's callback, unless writes owed to the graph are still being made (the loop then
// has them first) or the notes were another agent's; and a graph that was not there is created
// as a plain open does.
TEST(VeskMcpState, TheTurnWritesWithTheGraphItsNotesWereReadFrom) {
  test_support::TestDir home;
  const std::string wizard(kVeskMcpWizardStateTag);
  int agents = 0;
  struct Case {
    std::string name;
    bool graph_there;
    // Whose notes the turn read, when not its own agent's.
    bool notes_of_another_agent = false;
    // Whose promised writes are open while the loop's writer is made.
    enum class Owed { nothing, another_agent, this_graph } owed = Owed::nothing;
  };
  const Case cases[] = {
      {"no graph", false},
      {"a graph, nothing owed", true},
      {"a graph, another agent's writes owed", true, false, Case::Owed::another_agent},
      {"a graph, its own writes owed", true, false, Case::Owed::this_graph},
      {"another agent's notes", true, true},
  };
  for (const auto& c : cases) {
    const std::string id = fmt::format("turn-agent-{}", ++agents);
    const auto path = agent_memory_db_path(home.path(), id);
    if (c.graph_there) {
      std::filesystem::create_directories(path.parent_path());
      auto store = vesk::memory::open_graph_memory_store(path);
      ASSERT_TRUE(store) << store.error().text();
      ASSERT_TRUE(store->write_node(fact(id, "noted", wizard)));
    }
    const std::string reader = c.notes_of_another_agent ? id + "-other" : id;
    if (c.notes_of_another_agent) {
      auto other = AgentGraphMemoryWriter::open(home.path(), reader);
      ASSERT_TRUE(other) << other.error().text();
    }
    std::shared_ptr<AgentGraphMemoryWriter> read;
    const auto notes = load_vesk_mcp_state(home.path(), {}, reader, &read);
    EXPECT_EQ(read != nullptr, c.graph_there) << c.name;
    if (!c.notes_of_another_agent) {
      EXPECT_EQ(notes.wizard_state,
                c.graph_there ? std::optional<std::string>("noted") : std::nullopt)
          << c.name;
    }
    const auto store_of = [](AgentGraphMemoryWriter& writer) {
      return writer.with_store([](vesk::memory::GraphMemoryStore& store) { return &store; });
    };
    const auto read_store = read ? store_of(*read) : std::nullopt;

    const auto elsewhere = agent_memory_db_path(home.path(), "owing-agent");
    std::atomic<bool> owed_kept = false;
    std::thread keeper;
    if (c.owed == Case::Owed::another_agent) vesk::memory::promise_writes(elsewhere);
    if (c.owed == Case::Owed::this_graph) {
      vesk::memory::promise_writes(path);
      keeper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        owed_kept = true;
        vesk::memory::keep_promise(path);
      });
    }
    std::vector<std::string> notified;
    auto writer = AgentGraphMemoryWriter::open_after(
        read, home.path(), id,
        [&](std::string agent, std::string, std::optional<GraphMemoryWriteProvenance>) {
          notified.push_back(std::move(agent));
        });
    if (c.owed == Case::Owed::this_graph) {
      EXPECT_TRUE(owed_kept) << c.name << ": the loop's writer came before the owed writes";
      keeper.join();
    }
    if (c.owed == Case::Owed::another_agent) vesk::memory::keep_promise(elsewhere);
    EXPECT_EQ(vesk::memory::promised_writes_open(), 0u) << c.name;

    ASSERT_TRUE(writer) << c.name << ": " << writer.error().text();
    EXPECT_EQ((*writer)->agent_id(), id) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << c.name;
    // The loop's writer reads the graph a plain open gives, and tells the loop's callback.
    auto opened = AgentGraphMemoryWriter::open(home.path(), id);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(store_of(**writer), store_of(**opened)) << c.name;
    if (read_store && !c.notes_of_another_agent) {
      EXPECT_EQ(store_of(**writer), read_store) << c.name;
    }
    (*writer)->notify("episode", {});
    EXPECT_EQ(notified, std::vector<std::string>{id}) << c.name;
  }
}

// The notes are kept by agent: the same agent id in two homes reads each home's own notes.
TEST(VeskMcpState, KeptNotesOfOneAgentIdInTwoHomesStayApart) {
  test_support::TestDir first, second;
  const std::string id = base::to_string(base::new_uuid_v4());
  const std::string wizard(kVeskMcpWizardStateTag);
  for (auto* home : {&first, &second}) {
    const auto path = agent_memory_db_path(home->path(), id);
    std::filesystem::create_directories(path.parent_path());
    auto store = vesk::memory::open_graph_memory_store(path);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->write_node(fact(id, home->path().filename().string(), wizard)));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto* home : {&first, &second}) {
      EXPECT_EQ(load_vesk_mcp_state(home->path(), {}, id).wizard_state,
                home->path().filename().string())
          << round;
    }
  }
}

// The notes are kept between turns while the store's mark for them holds: after each change of
// the table, made between two turns' reads, the turn's read gives what a fresh connection reads.
TEST(VeskMcpState, KeptNotesFollowEveryChangeOfTheGraph) {
  test_support::TestDir home;
  const std::string id = base::to_string(base::new_uuid_v4());
  const auto path = agent_memory_db_path(home.path(), id);
  const std::string caps(kVeskMcpCapabilitiesTag), next(kVeskMcpRecommendedNextTag),
      wizard(kVeskMcpWizardStateTag);
  auto writer = AgentGraphMemoryWriter::open(home.path(), id);
  ASSERT_TRUE(writer) << writer.error().text();
  auto with_store = [&](auto&& work) {
    auto done = (*writer)->with_store(work);
    ASSERT_TRUE(done);
  };
  auto write = [&](const vesk::memory::VeskMemoryNode& node) {
    with_store([&](vesk::memory::GraphMemoryStore& store) {
      auto written = store.write_node(node);
      EXPECT_TRUE(written) << (written ? "" : written.error().text());
      return true;
    });
  };
  auto raw = [&](const std::string& sql) {
    with_store([&](vesk::memory::GraphMemoryStore& store) {
      EXPECT_TRUE(store.database().exec(sql)) << sql;
      return true;
    });
  };
  // Nodes a test step changes again later, with ids that order them as written.
  int numbered = 0;
  auto note = [&](std::string text, std::string tag) {
    auto node = fact(id, std::move(text), std::move(tag));
    node.id = *base::parse_uuid(fmt::format("00000000-0000-4000-8000-{:012}", ++numbered));
    return node;
  };
  const auto first_caps = note("caps one", caps);
  const auto first_next = note("next one", next);
  const auto plain = note("the user likes tea", "preference");
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}},
      {"a note through the writer", [&] { write(first_caps); }},
      {"nothing changed", [] {}},
      {"an episode",
       [&] {
         vesk::memory::VeskMemoryNode episode;
         episode.id = base::new_uuid_v4();
         episode.agent_id = id;
         episode.node_type = vesk::memory::EpisodicNode{.turn_id = base::new_uuid_v4()};
         write(episode);
       }},
      {"a fact without a note's tag", [&] { write(plain); }},
      {"that fact rewritten with a note's tag",
       [&] {
         auto tagged = plain;
         std::get<vesk::memory::SemanticNode>(tagged.node_type).tags = {"other", wizard};
         write(tagged);
       }},
      {"a second note", [&] { write(first_next); }},
      {"a note rewritten with another text",
       [&] {
         auto changed = first_caps;
         std::get<vesk::memory::SemanticNode>(changed.node_type).fact = "caps two";
         write(changed);
       }},
      {"a note's tag taken away",
       [&] {
         auto untagged = first_next;
         std::get<vesk::memory::SemanticNode>(untagged.node_type).tags = {"no longer"};
         write(untagged);
       }},
      {"a note given to another agent",
       [&] {
         auto moved = first_caps;
         moved.agent_id = "someone-else";
         write(moved);
       }},
      {"a note turned into a procedure",
       [&] {
         auto turned = plain;
         turned.node_type = vesk::memory::ProceduralNode{.pattern_name = "steps"};
         write(turned);
       }},
      {"a note from another connection",
       [&] {
         auto other = vesk::memory::open_graph_memory_store(path);
         ASSERT_TRUE(other) << other.error().text();
         ASSERT_TRUE(other->write_node(note("next from elsewhere", next)));
       }},
      {"notes deleted on the writer's connection",
       [&] { raw("DELETE FROM vesk_graph_nodes WHERE node_type = 'semantic'"); }},
      {"a note back", [&] { write(first_caps); }},
      {"a note's text changed on the writer's connection",
       [&] {
         raw("UPDATE vesk_graph_nodes SET payload = json_set(payload, '$.node_type.fact', "
             "'caps by hand') WHERE node_type = 'semantic'");
       }},
      {"a fact given a note's tag written escaped",
       [&] {
         write(plain);
         raw("UPDATE vesk_graph_nodes SET payload = replace(payload, '\"preference\"', "
             "'\"\\u006dcp:vesk:recommended_next\"') WHERE id = '" +
             base::to_string(plain.id) + "'");
       }},
      {"that fact rewritten as it was", [&] { write(plain); }},
      {"a note written in a transaction rolled back",
       [&] {
         raw("BEGIN");
         write(note("never kept", wizard));
         EXPECT_EQ(load_vesk_mcp_state(home.path(), {}, id).wizard_state, "never kept");
         raw("ROLLBACK");
       }},
  };
  // Opening a connection for the fresh read writes to the file (the schema's trigger is made
  // again), which moves the mark: the turn's read is asked once right after the change, then
  // twice after the fresh read (the second with nothing changed since the first).
  for (const auto& step : steps) {
    step.change();
    const auto right_after = load_vesk_mcp_state(home.path(), {}, id);
    const VeskMcpState fresh{.capabilities = load_persisted_mcp_note(home.path(), id, caps),
                             .recommended_next = load_persisted_mcp_note(home.path(), id, next),
                             .wizard_state = load_persisted_mcp_note(home.path(), id, wizard)};
    EXPECT_EQ(right_after, fresh) << step.name;
    EXPECT_EQ(load_vesk_mcp_state(home.path(), {}, id), fresh) << step.name;
    EXPECT_EQ(load_vesk_mcp_state(home.path(), {}, id), fresh) << step.name;
  }
}

}  // namespace
}  // namespace velmiros::runtime
