// The host side of the language runtime: a runtime outcome summed up (tool calls, cost, the
// status in the summary text), and the graph-patch host callback over a table of payloads, with
// the writes it makes in a real graph file; the kept runtime is not made while another use
// holds the agent's store.
#include "velmiros/runtime/vesk_runtime_bridge/runtime_turn_bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/turn_metrics/planner_metrics.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {
namespace {

namespace vr = vesk::runtime;
namespace vm = vesk::memory;

// An empty adapter stands for a dispatch that names none. The output is an empty object, which
// still counts as output because its presence is what is counted.
vr::PatchDispatchResult patch(std::optional<std::string> adapter, bool output) {
  vr::PatchDispatchResult result;
  result.adapter_name = std::move(adapter);
  if (output) result.adapter_output = nlohmann::json::object();
  return result;
}

TEST(RuntimeTurnResultTest, ToolCallsCostAndSummaryComeFromTheOutcome) {
  vr::TurnOutcome outcome;
  // The two step counts differ on purpose: 12 appears inside the status text and 5 as the steps of
  // the summary, so a mix-up of the two would show.
  outcome.result.status = {vr::TurnStatus::Kind::StepLimitExceeded, 12};
  outcome.result.steps_executed = 5;
  outcome.result.patch_dispatch_results = {patch("graph_patch", true), patch("graph_patch", false),
                                           patch("lint", false), patch(std::nullopt, false)};
  RuntimeTurnRequest request{.tools_invoked = {"lint"}};
  const auto result = build_runtime_turn_result(outcome, request);
  EXPECT_EQ(result.output,
            "[vesk-runtime] turn finished (episode_id=00000000-0000-0000-0000-000000000000, "
            "status=StepLimitExceeded { steps_executed: 12 }, steps=5)");
  // The request's tools come first, then the adapter names not yet listed: "lint" is not repeated,
  // "graph_patch" is added once, and the dispatch without a name adds nothing. The dispatch count
  // below still takes in all four.
  EXPECT_EQ(result.tool_calls, (std::vector<std::string>{"lint", "graph_patch"}));
  // Five executed steps give 0.000005, a millionth for each step. The idle outcome further down
  // gets a small amount above zero instead.
  EXPECT_DOUBLE_EQ(*result.cost_estimate, 0.000005);
  EXPECT_EQ(result.patch_dispatch_count, 4u);
  EXPECT_EQ(result.patch_dispatch_adapter_output_count, 1u);

  // The summary line writes its list and its optional text in their debug forms.
  base::LogCapture log;
  auto delegated = result;
  delegated.delegation_to = "helper";
  runtime_turn_reply("a", result);
  runtime_turn_reply("a", delegated);
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& record : log.records()) {
    // Other records may be captured as well, so the summary lines are picked out by how their
    // message begins.
    if (!record.message.starts_with("vesk-runtime-engine: EndTurn-shaped summary")) continue;
    std::string tools, delegation;
    for (const auto& field : record.fields) {
      if (field.key == "tool_calls") tools = std::get<std::string>(field.value);
      if (field.key == "delegation_to") delegation = std::get<std::string>(field.value);
    }
    written.emplace_back(tools, delegation);
  }
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                         {R"(["lint", "graph_patch"])", "None"},
                         {R"(["lint", "graph_patch"])", R"(Some("helper"))"}}));

  vr::TurnOutcome idle;
  // A warning from a write phase is enough to make the turn a partial success, and it is counted
  // in the telemetry.
  idle.warnings = {{"x", vr::TurnWritePhase::ExportRefresh}};
  const auto quiet = build_runtime_turn_result(idle, {});
  // The list of tool calls is not left empty: with no tools and no dispatches, "turn" stands in.
  EXPECT_EQ(quiet.tool_calls, std::vector<std::string>{"turn"});
  EXPECT_DOUBLE_EQ(*quiet.cost_estimate, 0.000000001);
  EXPECT_TRUE(quiet.partial_success);
  EXPECT_EQ(runtime_turn_telemetry(quiet)["warning_count"], 1);
}

// Gives each test a real graph file of agent "a" in its own temporary folder, and an access
// function that runs a routine on the open store at once, in the calling thread. The tests write
// through graph_ and then read the same store directly to see what arrived.
class GraphPatchHostTest : public ::testing::Test {
 protected:
  GraphPatchHostTest() {
    const auto path = vm::graph_database_path(home_.path(), "a");
    std::filesystem::create_directories(path.parent_path());
    store_.emplace(std::move(*vm::open_graph_memory_store(path)));
    graph_ = [this](const std::function<void(vm::GraphMemoryStore&)>& routine) {
      routine(*store_);
      return std::optional<std::string>();
    };
  }
  std::size_t semantic_count() { return store_->query_nodes_by_type("semantic")->size(); }

  // Members are destroyed in reverse order, so the store is closed before the folder that holds
  // its file goes.
  test_support::TestDir home_;
  std::optional<vm::GraphMemoryStore> store_;
  AgentGraphAccess graph_;
};

TEST_F(GraphPatchHostTest, PayloadsPassUnchangedAndRefusedWritesNameTheirCause) {
  // Builds arrays within arrays: depth 1 gives [], depth 3 gives [[[]]]. The explicit array()
  // matters, since braces around a single JSON value may be taken as a copy of it, which would add
  // no level.
  const auto nested = [](int depth) {
    nlohmann::json value = nlohmann::json::array();
    for (int i = 1; i < depth; ++i) value = nlohmann::json::array({value});
    return value;
  };
  const struct {
    nlohmann::json payload;
    // Without a value the payload must pass. An empty text still demands a refusal but accepts its
    // wording, because an empty string is found in any text; the row with 48 levels uses this, as
    // it passes the depth check and fails later.
    std::optional<std::string> error;  // a part of the error text
  } cases[] = {
      {"text", std::nullopt},
      {nullptr, std::nullopt},
      {nlohmann::json::array({1}), std::nullopt},
      {{{"label", "p"}}, std::nullopt},
      {{{"graph_writes", nlohmann::json::object()}}, std::nullopt},
      {{{"graph_writes", nlohmann::json::array()}}, std::nullopt},
      {{{"graph_writes", nested(48)}}, ""},  // deep enough, but no record
      {{{"graph_writes", nested(49)}}, "graph_writes exceeds max JSON nesting depth (49 > 48)"},
      {{{"graph_writes", {{{"node_type", "semantic"}}}}}, "label"},
      {{{"graph_writes",
         {{{"node_type", "semantic"}, {"label", "a"}},
          {{"node_type", "Episode"}, {"label", "b"}}}}},
       "episodic and patch writes are not allowed via apply_graph_writes"},
  };
  auto& counters = planner_counters();
  for (const auto& c : cases) {
    // The counters are shared beyond this test and the rows add to them, so the check is on the
    // difference and not on the total.
    const auto errors_before = counters.graph_patch_adapter_errors_total.load();
    const auto answer = host_graph_patch_dispatch("a", graph_, c.payload);
    if (!c.error) {
      ASSERT_TRUE(answer) << c.payload.dump() << ": " << answer.error().text();
      EXPECT_EQ(*answer, c.payload);
      EXPECT_EQ(counters.graph_patch_adapter_errors_total.load(), errors_before);
    } else {
      ASSERT_FALSE(answer) << c.payload.dump();
      EXPECT_EQ(answer.error().kind, GraphMemoryErrorKind::InvalidInput) << c.payload.dump();
      EXPECT_NE(answer.error().text().find(*c.error), std::string::npos) << answer.error().text();
      EXPECT_EQ(counters.graph_patch_adapter_errors_total.load(), errors_before + 1);
    }
  }
  // The last row lists a valid semantic node ahead of the refused episode. That no node was stored
  // shows that the list is checked as a whole before its first write.
  EXPECT_EQ(semantic_count(), 0u);

  // The type is spelled "Semantic" here and found under "semantic" below, so its case does not
  // matter. The label beside the writes must come back untouched in the answer.
  const nlohmann::json good = {{"label", "p"},
                               {"graph_writes", {{{"node_type", "Semantic"}, {"label", "kept"}}}}};
  ASSERT_EQ(host_graph_patch_dispatch("a", graph_, good), good);
  auto facts = store_->query_nodes_by_type("semantic");
  ASSERT_EQ(facts->size(), 1u);
  // The record names no agent; the node gets the one passed to the dispatch.
  EXPECT_EQ((*facts)[0].agent_id, "a");
}

// The writes go one by one without a transaction: what was written before a refused node stays,
// nothing after it is tried, and the refusal is the store's own.
TEST_F(GraphPatchHostTest, AWriteRefusedMidListKeepsTheEarlierNodesAndReturnsTheStoresError) {
  // This is a second connection to the file that store_ has open. A trigger belongs to the
  // database and not to a connection, so it also stops the store's own inserts.
  auto db = base::Database::open(vm::graph_database_path(home_.path(), "a"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse_second BEFORE INSERT ON vesk_graph_nodes "
               "WHEN NEW.payload LIKE '%second%' BEGIN SELECT RAISE(ABORT, 'no second'); "
               "END"));
  // All three records are well formed, so they get past the check made before writing, and the
  // refusal can come from the database alone.
  const nlohmann::json payload = {{"graph_writes",
                                   {{{"node_type", "semantic"}, {"label", "first"}},
                                    {{"node_type", "semantic"}, {"label", "second"}},
                                    {{"node_type", "semantic"}, {"label", "third"}}}}};
  auto& counters = planner_counters();
  const auto errors_before = counters.graph_patch_adapter_errors_total.load();
  const auto answer = host_graph_patch_dispatch("a", graph_, payload);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "no second");
  EXPECT_EQ(counters.graph_patch_adapter_errors_total.load(), errors_before + 1);
  auto facts = store_->query_nodes_by_type("semantic");
  ASSERT_TRUE(facts);
  // One node means that "first" stayed and "third" was not tried, as the trigger would have let it
  // through.
  ASSERT_EQ(facts->size(), 1u);
  EXPECT_EQ(std::get<vm::SemanticNode>((*facts)[0].node_type).fact, "first");
}

TEST(VeskRuntimeBridgeTest, AStoreInUseElsewhereIsNotWaitedForAndTheNextTurnMakesTheRuntime) {
  test_support::TestDir home;
  auto writer = AgentGraphMemoryWriter::open(home.path(), "agent-1", {}, test_env({}));
  ASSERT_TRUE(writer) << writer.error().text();
  // The first promise reports that the other thread is inside the store, the second keeps it
  // there. Together they make the clash certain without any sleeping.
  std::promise<void> held;
  std::promise<void> let_go;
  std::thread user([&] {
    EXPECT_TRUE((*writer)->with_store([&](vm::GraphMemoryStore&) {
      held.set_value();
      let_go.get_future().wait();
      return true;
    }));
  });
  // Without this wait the bridge might be asked for before the thread has the store, and would
  // then be made.
  held.get_future().wait();
  // The call has to return while the store is still held. If it waited, the line that frees the
  // store would not be reached and the test would hang.
  auto refused = VeskRuntimeBridge::graph_writer_bridge(*writer, 3);
  // The thread is freed and joined before the first assertion that can leave the test, since
  // destroying a thread that is still joinable ends the program.
  let_go.set_value();
  user.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            GraphMemoryError::busy(
                "GraphMemoryWriter mutex is held; cannot construct bridge synchronously"));

  auto made = VeskRuntimeBridge::graph_writer_bridge(*writer, 3);
  ASSERT_TRUE(made) << made.error().text();
  auto kept = VeskRuntimeBridge::graph_writer_bridge(*writer, 3);
  ASSERT_TRUE(kept);
  // The same writer and the same limit give back the same object, so the runtime is made once and
  // then kept.
  EXPECT_EQ(made->get(), kept->get());
  // The runtime delegates as deep as the turn's call-depth limit allows; another limit is
  // another runtime, and a limit of 0 still lets the runtime take its own turn.
  const auto depth = [&](VeskRuntimeBridge& bridge) {
    return bridge.with_runtime(*writer, [](vesk::runtime::VeskRuntime& runtime) {
      return runtime.config.max_delegation_depth;
    });
  };
  EXPECT_EQ(depth(**made), 3u);
  auto deeper = VeskRuntimeBridge::graph_writer_bridge(*writer, 5);
  ASSERT_TRUE(deeper) << deeper.error().text();
  EXPECT_NE(deeper->get(), made->get());
  EXPECT_EQ(depth(**deeper), 5u);
  auto none = VeskRuntimeBridge::graph_writer_bridge(*writer, 0);
  ASSERT_TRUE(none) << none.error().text();
  // A limit of 0 is raised to 1, whereas 3 and 5 are taken over as they are.
  EXPECT_EQ(depth(**none), 1u);
  VeskRuntimeBridge::release((*writer)->graph_file());
  auto fresh = VeskRuntimeBridge::graph_writer_bridge(*writer, 3);
  ASSERT_TRUE(fresh);
  // The earlier bridge is still held by this test, so its address cannot have been used again and
  // a different pointer proves a new one.
  EXPECT_NE(fresh->get(), made->get());
  // Kept runtimes outlast the handles of a test, so they are released by graph file at the end and
  // do not stay behind for later tests.
  VeskRuntimeBridge::release((*writer)->graph_file());
}

TEST(VeskRuntimePreludeTest, AFailedGraphCheckIsRecordedAndWarnedOf) {
  test_support::TestDir home;
  auto writer = AgentGraphMemoryWriter::open(home.path(), "agent-1", {}, test_env({}));
  ASSERT_TRUE(writer) << writer.error().text();
  // An edge of the agent's own node names a node the graph does not hold.
  ASSERT_TRUE((*writer)->with_store([](vm::GraphMemoryStore& store) {
    auto node = vm::new_semantic_node("fact", 0.5f, base::new_uuid_v4());
    node.agent_id = "agent-1";
    vm::GraphSnapshot snapshot{.agent_id = "agent-1", .nodes = {node}};
    // The target is a newly made id that no node carries. With foreign keys on, the import would
    // be turned down, so they are switched off for it.
    snapshot.edges.push_back({node.id, base::new_uuid_v4(), "EMIT_TO"});
    return vm::import_graph_snapshot(store, snapshot, /*foreign_keys_off=*/true).has_value();
  }));
  types::AgentManifest manifest;
  manifest.name = "a";
  manifest.vesk_runtime_engine = true;
  const auto env = test_env({});
  base::LogCapture log;
  const auto telemetry = vesk_runtime_prelude({.manifest = manifest,
                                               .writer = *writer,
                                               .user_message = "hi",
                                               .failure_learning = true,
                                               .env = env});
  VeskRuntimeBridge::release((*writer)->graph_file());
  // No telemetry tells the caller that the runtime did not take the turn, so the ordinary loop has
  // to.
  EXPECT_FALSE(telemetry);
  // The failed check is recorded in the graph, and the turn goes on with the loop, saying so.
  EXPECT_TRUE((*writer)->with_store(
      [](vm::GraphMemoryStore& store) { return !store.query_nodes_by_type("failure")->empty(); }));
  EXPECT_TRUE(log.contains(base::LogLevel::warn,
                           "vesk-runtime-engine: run_turn failed; continuing with Marlquin loop"));
}

TEST(VeskRuntimePreludeTest, ASuccessfulRuntimeTurnIsAnnouncedAsAnEpisodeWithoutProvenance) {
  test_support::TestDir home;
  // Declared before the writer, whose callback refers to it, so the list outlives the writer.
  std::vector<std::pair<std::string, std::optional<GraphMemoryWriteProvenance>>> notices;
  auto writer = AgentGraphMemoryWriter::open(
      home.path(), "agent-1",
      [&](const std::string&, const std::string& kind,
          std::optional<GraphMemoryWriteProvenance>&& provenance) {
        notices.emplace_back(kind, std::move(provenance));
      },
      test_env({}));
  ASSERT_TRUE(writer) << writer.error().text();
  types::AgentManifest manifest;
  manifest.name = "a";
  manifest.vesk_runtime_engine = true;
  const auto env = test_env({});
  const auto telemetry = vesk_runtime_prelude({.manifest = manifest,
                                               .writer = *writer,
                                               .user_message = "hi",
                                               .failure_learning = true,
                                               .env = env});
  // Released ahead of the assertions, so that a failing one cannot leave the kept runtime behind.
  VeskRuntimeBridge::release((*writer)->graph_file());
  ASSERT_TRUE(telemetry);
  // One turn must give exactly one notice; a further one for another kind of node would fail here.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "episode");
  EXPECT_FALSE(notices[0].second);
}

}  // namespace
}  // namespace velmiros::runtime
