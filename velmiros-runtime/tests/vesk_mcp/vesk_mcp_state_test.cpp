// The VESK MCP recall: the graph-memory notes that win over the session's in-memory blocks (the
// newest tagged fact of the agent's own), and a recall without a database that creates none.
#include "velmiros/runtime/vesk_mcp/vesk_mcp_state.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmiros::runtime
