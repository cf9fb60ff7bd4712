// A turn's side writes: routing labels of every kind, the trajectory's steps and outcome, the
// runtime-state node that replaces itself, and the export's switch.
#include "vesk/runtime/runtime/turn_writes.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace vesk::runtime {
namespace {

using testing::GraphTest;
using testing::kAgent;
using testing::ScopedEnv;

// Checks the writes that accompany a turn against a real graph store opened in a temporary home.
// The tests plant nodes or set variables first, call one write function, then read the store or
// the file system back, so what is checked is the stored result and not just the returned status.
// The variables have to be set before the call under test, which is expected to follow them. The
// label checks need no store and build their nodes by hand; the 70-character fact, for instance,
// must come back cut to 64 characters, not 64 bytes, since half of its letters take two bytes.
TEST(RoutingLabelTest, EachKindIsNamedByItsOwnField) {
  std::string long_fact;
  for (int i = 0; i < 70; ++i) long_fact += i % 2 ? "é" : "a";
  auto fact = GraphTest::fact(long_fact);
  const auto label = node_routing_label(fact);
  EXPECT_EQ(velmiros::text::utf8_length(label), 64u);
  // The helper builds the pattern text as label + "_pattern", so an empty label leaves "_pattern",
  // and the node is then named by that text.
  auto unnamed = GraphTest::patch("", 1);
  EXPECT_EQ(node_routing_label(unnamed), "_pattern");
  memory::VeskMemoryNode failure{.node_type = memory::FailureNode{.source = "tool_runner:error"}};
  // Only the source is filled in, so the label ends in a colon with nothing after it.
  EXPECT_EQ(node_routing_label(failure), "failure:tool_runner:error:");
  memory::VeskMemoryNode state{.node_type = memory::RuntimeStateNode{.agent_id = "a"}};
  EXPECT_EQ(node_routing_label(state), "runtime_state:a");
  memory::VeskMemoryNode mission{
      .node_type = memory::MissionPayload{memory::Value(memory::Table{{"mission_id", "m-1"}})}};
  EXPECT_EQ(node_routing_label(mission), "mission:m-1");
}

class TurnWritesTest : public GraphTest {
 protected:
  // Being a member of the derived fixture, it is destroyed before home_ in the base, so the old
  // values are back before the temporary home goes.
  ScopedEnv env;
};

TEST_F(TurnWritesTest, TrajectoryStepsFollowPatchesThenToolsAndAFailedAdapterMakesItPartial) {
  // Unset must mean enabled, as the row below is expected; the blank hash must read as absent and
  // the project id must be trimmed to "p".
  env.unset("VESK_TRAJECTORY_ENABLED")
      .set("VESK_SOURCE_HASH", "  ")
      .set("VESK_MEMORY_PROJECT_ID", " p ");
  auto store = open_store();
  const auto source = episode(5);
  ASSERT_TRUE(store.write_node(source));
  std::string long_text(600, 'x');
  std::vector<PatchDispatchResult> patches(2);
  // Dispatched but without adapter_output: this is what makes the step a failure and the whole
  // turn a partial success.
  patches[0] = {.label = "", .dispatched = true, .adapter_name = "graph_patch"};  // failed
  patches[1] = {.label = "p",
                .dispatched = true,
                .adapter_name = "graph_patch",
                .adapter_output = nlohmann::json(long_text),
                .duration_ms = 3};
  ASSERT_TRUE(persist_turn_trajectory(store, kAgent, source.id, {"a", "b"}, patches, TurnInput{}));
  auto rows = memory::list_trajectories(store, kAgent, std::nullopt, 10);
  // The size is read only when the query succeeded, and the assertion stops the test before row 0
  // is taken from an empty list.
  ASSERT_TRUE(rows && rows->size() == 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.outcome, memory::TrajectoryOutcome::PartialSuccess);
  EXPECT_EQ(row.session_id, "vesk-runtime");
  EXPECT_EQ(row.project_id, "p");
  EXPECT_FALSE(row.vesk_source_hash);
  // Only the second patch gives a duration, so the total of the turn is its 3 ms.
  EXPECT_EQ(row.duration_ms, 3u);
  // Two patches and two tools make four steps; a wrong count must end the test here because the
  // loop below indexes up to 3.
  ASSERT_EQ(row.steps.size(), 4u);
  const std::string ids[] = {"patch_0", "patch_1", "tool_0", "tool_1"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(row.steps[i].step_id, ids[i]);
    // Steps are stamped one millisecond apart, so sorting by time gives the same order as the
    // list: patches first, then tools.
    EXPECT_EQ(row.steps[i].timestamp_ms, row.steps[0].timestamp_ms + static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(row.steps[0].operation, "procedural_patch");
  EXPECT_EQ(row.steps[0].error, "adapter_execute_patch_failed");
  // The 600-byte output is cut to 512 bytes and the ellipsis comes on top of that: three bytes in
  // UTF-8, 515 in all.
  EXPECT_EQ(row.steps[1].outputs_preview->size(), 512u + std::string("\u2026").size());
  EXPECT_EQ(row.steps[2].adapter, "builtin");

  // A nil episode, or trajectories off, records nothing.
  ASSERT_TRUE(persist_turn_trajectory(store, kAgent, {}, {"a"}, {}, TurnInput{}));
  env.set("VESK_TRAJECTORY_ENABLED", "NO");
  ASSERT_TRUE(persist_turn_trajectory(store, kAgent, source.id, {"a"}, {}, TurnInput{}));
  // Still the one row from the first call: both later calls reported success without adding
  // another.
  EXPECT_EQ(memory::list_trajectories(store, kAgent, std::nullopt, 10)->size(), 1u);
}

TEST_F(TurnWritesTest, TheRuntimeStateNodeKeepsOneIdPerAgent) {
  auto store = open_store();
  ASSERT_TRUE(write_runtime_state_node(store, {.agent_id = std::string(kAgent), .turn_count = 1}));
  // The second write for the same agent must land on the first node's id; with a fresh id per
  // write the query below would find two nodes.
  ASSERT_TRUE(write_runtime_state_node(store, {.agent_id = std::string(kAgent), .turn_count = 2}));
  EXPECT_EQ(store.query_nodes_by_type("runtime_state")->size(), 1u);
  EXPECT_EQ((*store.load_runtime_state(kAgent))->turn_count, 2u);
  // The RFC 4122 name-based id of the agent id in the OID namespace.
  EXPECT_EQ(velmiros::base::to_string(runtime_state_node_id("agent-1")),
            "8de2cea5-95b0-5ee2-a75a-c4d168aff6a7");
  EXPECT_NE(runtime_state_node_id("agent-1"), runtime_state_node_id("agent-2"));
}

// A value that is not UTF-8 counts as unset: no project id, no source hash, no export.
TEST_F(TurnWritesTest, VariablesThatAreNotUtf8CountAsUnset) {
  // The byte 0xFF never occurs in UTF-8, so one such byte makes the whole value invalid.
  const std::string not_utf8 = "p\xff";
  const auto exports = home_.path() / std::string("exports\xff");
  env.unset("VESK_TRAJECTORY_ENABLED")
      .set("VESK_MEMORY_PROJECT_ID", not_utf8)
      .set("VESK_SOURCE_HASH", not_utf8)
      .set("VESK_GRAPH_MEMORY_VELMIROS_EXPORT", exports.string());
  auto store = open_store();
  const auto source = episode(5);
  ASSERT_TRUE(store.write_node(source));
  ASSERT_TRUE(persist_turn_trajectory(store, kAgent, source.id, {"a"}, {}, TurnInput{}));
  auto rows = memory::list_trajectories(store, kAgent, std::nullopt, 10);
  // The trajectory itself must still be recorded; the unreadable variables only leave its optional
  // fields empty.
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_FALSE((*rows)[0].project_id) << "project id";
  EXPECT_FALSE((*rows)[0].vesk_source_hash) << "source hash";
  // Success is expected here even though nothing is exported: an unusable folder counts as export
  // switched off, not as an error.
  ASSERT_TRUE(export_graph_if_configured(store, kAgent));
  EXPECT_FALSE(std::filesystem::exists(exports)) << "export folder";
}

TEST_F(TurnWritesTest, ABlankExportFolderWritesNothing) {
  auto store = open_store();
  env.set("VESK_GRAPH_MEMORY_VELMIROS_EXPORT", "   ");
  ASSERT_TRUE(export_graph_if_configured(store, kAgent));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "agent-1_graph_export.json"));
}

}  // namespace
}  // namespace vesk::runtime
