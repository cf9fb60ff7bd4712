// Patch dispatch over a table of patch nodes (kinds, versions, retirement, reads, adapters) on a
// real store, and the graph-patch adapter's payload and refusals.
#include "vesk/runtime/runtime/patch_dispatch.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"
#include "velmiros/base/log/log.hpp"

namespace vesk::runtime {
namespace {

using testing::GraphTest;
using testing::kAgent;

// Stands for an adapter whose run fails: the dispatcher must log the refusal and go on, and the
// error must not reach the caller of dispatch_patches.
struct FailingAdapter : PatchAdapter {
  std::string name() const override { return "failing"; }
  std::expected<nlohmann::json, VeskRuntimeError> execute(const PatchDispatchContext&) override {
    return std::unexpected(VeskRuntimeError::refused("boom"));
  }
};

class PatchDispatchTest : public GraphTest {};

TEST_F(PatchDispatchTest, EachNodeIsCheckedRunAndItsFitnessRaisedOrSkippedWithItsReason) {
  // The retired patch also declares a read that the frame lacks. Its expected reason is Retired,
  // so retirement has to be checked before the reads.
  auto retired = patch("retired", 3, {"missing"});
  std::get<memory::ProceduralNode>(retired.node_type).retired = true;
  auto nodes = std::vector<memory::VeskMemoryNode>{fact("not a patch"),
                                                   patch("unversioned", 0),
                                                   retired,
                                                   patch("needs", 1, {"present", "absent"}),
                                                   patch("failing", 1),
                                                   patch("plain", 2)};
  auto store = open_store();
  // The rows have to exist before the dispatch, because a patch without one is skipped as a
  // missing "node_row".
  for (const auto& node : nodes) ASSERT_TRUE(store.write_node(node));
  // The store is moved into the cell here, so later reads go through rt.cell and not through the
  // local variable.
  auto rt =
      restore_runtime_state({.agent_id = std::string(kAgent)}, GraphCell::owning(std::move(store)));
  // The key equals the patch's own name, so "failing" gets this adapter and "plain" gets none.
  rt.adapters["failing"] = std::make_shared<FailingAdapter>();
  // The capture has to be alive before the dispatch, or the adapter's log line would be missed.
  velmiros::base::LogCapture logs;
  std::vector<TurnWarning> warnings;
  // The frame holds "present" only. The patch "needs" declares two reads, and its skip detail
  // names the one that is not there.
  const auto results = dispatch_patches(rt, nodes, TurnFrame{{"present", 1}}, warnings);

  // One row for each node, in the order of the list. A dispatched patch rises from 0.5 to 0.6 even
  // when its adapter failed; a skipped patch keeps 0.5, and a node that is no patch reports 0.
  const struct {
    std::optional<PatchSkipReason::Kind> skip;
    std::string detail;
    bool dispatched;
    std::optional<std::string> adapter;
    float fitness_after;
  } expected[] = {
      {PatchSkipReason::Kind::NotProcedural, "", false, std::nullopt, 0.0f},
      {PatchSkipReason::Kind::Unversioned, "", false, std::nullopt, 0.5f},
      {PatchSkipReason::Kind::Retired, "", false, std::nullopt, 0.5f},
      {PatchSkipReason::Kind::MissingRead, "absent", false, std::nullopt, 0.5f},
      {std::nullopt, "", true, "failing", 0.6f},
      {std::nullopt, "", true, std::nullopt, 0.6f},  // no adapter: dispatched as metadata
  };
  // The loop indexes expected by the position of a result, so a different length has to stop the
  // test here.
  ASSERT_EQ(results.size(), std::size(expected));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const auto& e = expected[i];
    // The kind is wrapped in an optional so that a result with no skip reason compares equal to
    // nullopt in the table.
    EXPECT_EQ(r.skip_reason ? std::optional(r.skip_reason->kind) : std::nullopt, e.skip) << i;
    if (r.skip_reason) {
      EXPECT_EQ(r.skip_reason->detail, e.detail) << i;
    }
    EXPECT_EQ(r.dispatched, e.dispatched) << i;
    EXPECT_EQ(r.adapter_name, e.adapter) << i;
    // No output in either dispatched case: the failing adapter returned an error and "plain" had
    // no adapter.
    EXPECT_FALSE(r.adapter_output) << i;
    EXPECT_FLOAT_EQ(r.fitness_after, e.fitness_after) << i;
  }
  // The adapter's failure is found in the log only; it adds no turn warning.
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(logs.contains(velmiros::base::LogLevel::warn,
                            "adapter execution failed — continuing as metadata dispatch"));
  // The rise is kept in the node: the next dispatch starts from it.
  auto again = dispatch_patches(rt, {nodes[5]}, {}, warnings);
  EXPECT_FLOAT_EQ(again[0].fitness_before, 0.5f);  // the list's own copy is the old node
  auto stored = rt.cell.with_locked_store(
      [&](memory::GraphMemoryStore& s) { return s.read_node(nodes[5].id); });
  // Two dispatches still leave 0.6, not 0.7, because both were given a copy that held 0.5.
  EXPECT_FLOAT_EQ(*std::get<memory::ProceduralNode>((*stored)->node_type).fitness, 0.6f);
}

TEST_F(PatchDispatchTest, ANodeGoneFromTheStoreIsAMissingRowWithoutAWarning) {
  auto rt =
      restore_runtime_state({.agent_id = std::string(kAgent)}, GraphCell::owning(open_store()));
  std::vector<TurnWarning> warnings;
  // The patch is versioned and declares no reads, so the absent row is the only thing that can
  // stop it. "node_row" is thus a detail of the dispatcher and not the name of a declared read.
  const auto results = dispatch_patches(rt, {patch("gone", 1)}, {}, warnings);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].skip_reason,
            (PatchSkipReason{PatchSkipReason::Kind::MissingRead, "node_row"}));
  EXPECT_FALSE(results[0].dispatched);
  EXPECT_TRUE(warnings.empty());
}

TEST(GraphPatchAdapterTest, PayloadHasSortedFrameKeysAndRefusalsNameTheirCause) {
  GraphPatchAdapter adapter;
  const std::string label = "p";
  auto node = GraphTest::patch("p", 4, {"needed"});
  // The keys are written out of order so that the sorted "a, b, needed" in the payload proves the
  // sorting. The payload carries the keys but not their values.
  const TurnFrame frame{{"needed", 1}, {"b", 2}, {"a", 3}};
  auto payload = adapter.execute({label, node, frame});
  ASSERT_TRUE(payload);
  // Comparing the dumped text is stable because nlohmann::json keeps object keys in sorted order
  // by default.
  EXPECT_EQ(payload->dump(),
            R"({"frame_keys":["a","b","needed"],"graph_writes":[],"label":"p","patch_version":4})");
  const TurnFrame empty;
  // Called directly, without the dispatcher that would have skipped the patch with MissingRead,
  // the adapter has to notice the missing read by itself.
  const auto missing = adapter.execute({label, node, empty});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, VeskRuntimeError::Kind::Refused);
  EXPECT_EQ(missing.error().text(),
            "graph_patch: declared read \"needed\" missing from frame (adapter safety check)");
  // The name is shown as written in the runtime's messages: quotes, escapes, control codes.
  auto odd = GraphTest::patch("p", 4, {"tab\there\x01"});
  const auto odd_missing = adapter.execute({label, odd, empty});
  ASSERT_FALSE(odd_missing);
  EXPECT_EQ(odd_missing.error().text(),
            "graph_patch: declared read \"tab\\there\\u{1}\" missing from frame (adapter safety "
            "check)");
  auto other = GraphTest::fact("x");
  // The frame is the complete one from above, so the node's type alone causes the refusal. Its
  // kind is InvalidNode, which a caller can tell from the Refused of a missing read.
  const auto not_procedural = adapter.execute({label, other, frame});
  ASSERT_FALSE(not_procedural);
  EXPECT_EQ(not_procedural.error().kind, VeskRuntimeError::Kind::InvalidNode);
  EXPECT_EQ(not_procedural.error().text(),
            "graph_patch: PatchDispatchContext.node is not procedural");
  GraphPatchAdapter refusing([](nlohmann::json) {
    return std::expected<nlohmann::json, VeskRuntimeError>(
        std::unexpected(VeskRuntimeError::refused("host says no")));
  });
  // An error from the host callback comes through unchanged, without the "graph_patch: " prefix of
  // the adapter's own refusals.
  EXPECT_EQ(refusing.execute({label, node, frame}).error().text(), "host says no");
}

}  // namespace
}  // namespace vesk::runtime
