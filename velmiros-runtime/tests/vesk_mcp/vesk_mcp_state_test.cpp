// The VESK MCP recall: the graph-memory notes that win over the session's in-memory blocks (the
// newest tagged fact of the agent's own), and a recall without a database that creates none.
#include "velmiros/runtime/vesk_mcp/vesk_mcp_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"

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
    ASSERT_TRUE(store) << store.error();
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
  ASSERT_TRUE(writer) << writer.error();
  same("empty graph", std::nullopt);
  auto written = (*writer)->with_store(
      [&](vesk::memory::GraphMemoryStore& store) { return store.write_node(note("one")); });
  ASSERT_TRUE(written && *written);
  same("written by the writer", "one");
  {
    auto other = vesk::memory::open_graph_memory_store(path);
    ASSERT_TRUE(other) << other.error();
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
    ASSERT_TRUE(replaced) << replaced.error();
    ASSERT_TRUE(replaced->write_node(note("three")));
  }
  same("file replaced", "three");
  std::filesystem::remove(path);
  same("file removed", std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime
