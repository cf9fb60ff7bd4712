// The turn of the runtime over a real graph file: a whole turn with persona, facts, a patch
// through the graph-patch adapter, an EMIT_TO target, trajectory and export; the restore of its
// state; the extraction cadence; and the turns that end early (depth, graph memory off, a graph
// that fails its check, the step limit). Hooks are recorded by a small recording subclass.
#include "vesk/runtime/runtime/vesk_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "vesk/memory/agent_graph_query.hpp"
#include "vesk/runtime/runtime/patch_dispatch.hpp"
#include "vesk/runtime/runtime/turn_writes.hpp"

namespace vesk::runtime {
namespace {

using testing::GraphTest;
using testing::kAgent;
using testing::ScopedEnv;

// Turns the callbacks into short strings in one list, so a test can compare their order in a
// single check. Emits are kept apart with their payloads and therefore leave no entry in calls.
struct RecordingHooks : TurnHooks {
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, nlohmann::json>> emits;
  void on_turn_start(std::string_view, std::uint64_t nodes) override {
    calls.push_back("start:" + std::to_string(nodes));
  }
  void on_episode_recorded(const memory::Uuid& id) override {
    // A nil id gets its own entry, so a turn that reported an episode it had not stored would show
    // up in the comparison.
    calls.push_back(id.is_nil() ? "episode:nil" : "episode");
  }
  void on_patch_fitness_updated(std::string_view label, float) override {
    calls.push_back("fitness:" + std::string(label));
  }
  void on_emit(std::string_view label, const nlohmann::json& payload) override {
    emits.emplace_back(std::string(label), payload);
  }
  void on_extraction_report(const ExtractionReport&) override { calls.push_back("extraction"); }
  void on_turn_complete(const TurnOutcome&) override { calls.push_back("complete"); }
  void on_vitals(std::string_view gate, std::string_view, float) override {
    calls.push_back("vitals:" + std::string(gate));
  }
};

class RunTurnTest : public GraphTest {
 protected:
  // Each call opens the store again on the fixture's graph file, so a second runtime in the same
  // test sees what the first one wrote. The default config sets only the agent id.
  VeskRuntime runtime(RuntimeConfig config = {.agent_id = std::string(kAgent)}) {
    auto built = restore_runtime_state(std::move(config), GraphCell::owning(open_store()));
    // The runtimes of one test share this recorder, so their calls add up until a test clears
    // them.
    built.hooks = hooks;
    return built;
  }
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  ScopedEnv env;
};

TEST_F(RunTurnTest, AWholeTurnRecordsEpisodeLinksTrajectoryPatchFitnessExportAndState) {
  const auto export_dir = home_.path() / "exports" / "nested";
  // The path is padded with blanks and its folders are not created here. The file check near the
  // end passes only if the turn trims the value and makes the nested folder.
  env.set("VESK_GRAPH_MEMORY_VELMIROS_EXPORT", "  " + export_dir.string() + " ")
      .unset("VESK_TRAJECTORY_ENABLED");
  // The target and the patch are kept in variables because their ids are needed again, for the
  // emit and for reading the fitness back.
  auto target = fact("deploy notes live in the wiki");
  const auto patch_node = patch("summarise", 1);
  {
    // The inner scope closes the seeding store before the runtime opens its own on the same file.
    // The five nodes written here are the 5 in "start:5" below.
    auto store = open_store();
    for (const auto& node : {persona("concise", 0.8f), persona("curious", 0.25f), target,
                             fact("graph store layout", "Graph; graph", 1), patch_node}) {
      ASSERT_TRUE(store.write_node(node));
    }
  }
  auto rt = runtime();
  std::vector<nlohmann::json> host_payloads;
  // The callback plays the host: it keeps a copy of the payload for the checks and hands the
  // payload back as the adapter's output.
  rt.adapters["graph_patch"] = std::make_shared<GraphPatchAdapter>([&](nlohmann::json payload) {
    // The copy has to come first, because the return below moves from payload.
    host_payloads.push_back(payload);
    return std::expected<nlohmann::json, VeskRuntimeError>(std::move(payload));
  });
  // Of the three tool names only "bash" is recorded: "sh" is folded into it, the repeat is dropped
  // and the blank name is left out. The frame keys are again given out of order.
  auto outcome = run_turn(rt, TurnInput{.user_message = "how is the graph stored?",
                                        .tools_invoked = {"sh", "bash", " "},
                                        .emit_targets = {target.id},
                                        .vitals_gate = "pass",
                                        .vitals_phase = "reasoning",
                                        .vitals_trust = 0.9f,
                                        .trace_event = nlohmann::json{{"session_id", "s-1"}},
                                        .frame = {{"b", 1}, {"a", 2}}});
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The warning text is built only if the assertion fails, so front() is not called on an empty
  // list.
  ASSERT_FALSE(outcome->partial_success()) << turn_warning_debug_text(outcome->warnings.front());
  const auto& result = outcome->result;
  EXPECT_EQ(turn_status_text(result.status), "Ok");
  EXPECT_EQ(result.persona_contribution,
            "- concise (strength 0.80, layer Base, source UserConfigured)\n"
            "- curious (strength 0.25, layer Base, source UserConfigured)");
  // Both seeded facts fit in the context, but the one with the topic "graph" comes first because
  // the message contains that word; the wiki fact has no topic.
  ASSERT_EQ(result.memory_context.relevant_semantic.size(), 2u);
  EXPECT_EQ(
      std::get<memory::SemanticNode>(result.memory_context.relevant_semantic[0].node_type).fact,
      "graph store layout");
  // The single patch is the one step; the recorded tool does not add another.
  EXPECT_EQ(result.steps_executed, 1u);
  ASSERT_EQ(host_payloads.size(), 1u);
  EXPECT_EQ(host_payloads[0].dump(),
            R"({"frame_keys":["a","b"],"graph_writes":[],"label":"summarise","patch_version":1})");
  // The fitness update precedes the episode, and completion comes last. There is no "extraction"
  // entry because the pass was not due on this turn.
  EXPECT_EQ(hooks->calls, (std::vector<std::string>{"start:5", "fitness:summarise", "episode",
                                                    "vitals:pass", "complete"}));
  ASSERT_EQ(hooks->emits.size(), 1u);
  EXPECT_EQ(hooks->emits[0].first, "deploy notes live in the wiki");
  EXPECT_EQ(hooks->emits[0].second["tools_invoked"], nlohmann::json::array({"bash"}));
  // The payload already carries the count with this turn included, so the first turn reports 1.
  EXPECT_EQ(hooks->emits[0].second["turn_count"], 1);
  // The id ties the emit to the episode that the turn recorded, which is read back from the store
  // below.
  EXPECT_EQ(hooks->emits[0].second["episode_id"], velmiros::base::to_string(result.episode_id));

  // The results are checked through a separate store on the same file, so they have to be in the
  // graph and not only in the runtime's memory.
  auto store = open_store();
  auto episode = store.read_node(result.episode_id);
  // The first test covers a failed read and the second a node that was not found; the dereferences
  // below need both.
  ASSERT_TRUE(episode && *episode);
  const auto& recorded = std::get<memory::EpisodicNode>((*episode)->node_type);
  EXPECT_EQ((*episode)->agent_id, kAgent);
  EXPECT_EQ(recorded.user_message, "how is the graph stored?");
  EXPECT_EQ(recorded.tools_invoked, std::vector<std::string>{"bash"});
  EXPECT_EQ(recorded.vitals_gate, "pass");
  auto patched = store.read_node(patch_node.id);
  EXPECT_FLOAT_EQ(*std::get<memory::ProceduralNode>((*patched)->node_type).fitness, 0.6f);
  // The trajectory is there although its variable was unset, so recording is on by default.
  auto trajectories = memory::list_trajectories(store, kAgent, std::nullopt, 10);
  ASSERT_TRUE(trajectories && trajectories->size() == 1u);
  // The session comes from the "session_id" of the trace event passed in with the turn.
  EXPECT_EQ((*trajectories)[0].session_id, "s-1");
  EXPECT_EQ((*trajectories)[0].steps.size(), 2u);  // patch_0, tool_0
  // The file name starts with the agent id.
  EXPECT_TRUE(std::filesystem::exists(export_dir / "agent-1_graph_export.json"));
  auto state = store.load_runtime_state(kAgent);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->turn_count, 1u);
  // The persona text is stored as a JSON string, with quotes and escaped line breaks, so it is
  // compared with a dump and not with the plain text.
  EXPECT_EQ((*state)->persona_snapshot_json, nlohmann::json(*result.persona_contribution).dump());

  // A runtime built again continues from the stored state, persona text included.
  auto again = runtime();
  EXPECT_EQ(again.turn_count, 1u);
  EXPECT_EQ(again.cached_persona, result.persona_contribution);
}

TEST_F(RunTurnTest, TheExtractionPassRunsOnItsCadenceAndDropsTheCachedPersona) {
  // The value has blanks and mixed case and still has to switch trajectories off, as the empty
  // query after the loop shows.
  env.set("VESK_TRAJECTORY_ENABLED", " Off ");
  // With an interval of 3, turns 1 and 2 have no report and turn 3 has one; the count then starts
  // again and turn 6 has the next.
  auto rt = runtime({.agent_id = std::string(kAgent), .extraction_interval = 3});
  std::vector<bool> ran;
  for (int i = 0; i < 6; ++i) {
    auto outcome = run_turn(rt, TurnInput{.user_message = "hello"});
    ASSERT_TRUE(outcome) << outcome.error().text();
    ran.push_back(outcome->result.extraction_report.has_value());
  }
  EXPECT_EQ(ran, (std::vector<bool>{false, false, true, false, false, true}));
  // The turn of the last pass is held in the runtime and, as checked below, in the stored state,
  // so a restored runtime can keep the cadence.
  EXPECT_EQ(rt.last_extraction_at_turn, 6u);
  auto store = open_store();
  EXPECT_TRUE(store.query_nodes_by_type("trajectory")->empty());
  auto state = store.load_runtime_state(kAgent);
  EXPECT_EQ((*state)->last_extraction_at_turn, 6u);
  // Turn 6 was an extraction turn, so its state is stored with no persona text and does not hold
  // one that the pass has made stale.
  EXPECT_FALSE((*state)->persona_snapshot_json);
}

TEST_F(RunTurnTest, TurnsThatEndEarlyNameTheirReason) {
  // A graph whose edge names a node that is not there fails its check before anything is read.
  {
    auto store = open_store();
    const auto source = episode(1);
    memory::GraphSnapshot snapshot{.agent_id = std::string(kAgent), .nodes = {source}};
    // The edge ends at a fresh random id for which no node was written; that dangling end is what
    // the check has to find.
    snapshot.edges.push_back({source.id, velmiros::base::new_uuid_v4(), "EMIT_TO"});
    // Foreign keys are switched off for the import so that the edge can be stored without its
    // target.
    ASSERT_TRUE(memory::import_graph_snapshot(store, snapshot, /*foreign_keys_off=*/true));
  }
  auto rt = runtime();
  auto refused = run_turn(rt, TurnInput{.user_message = "hi"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VeskRuntimeError::Kind::GraphInvalid);
  EXPECT_TRUE(refused.error().text().starts_with("graph validation failed before turn; "))
      << refused.error().text();
  // The refusal comes before on_turn_start, so the hooks hear nothing of this turn.
  EXPECT_TRUE(hooks->calls.empty());

  // A counter another turn holds refuses the turn and is left as it was.
  rt.depth->store(1);
  // The graph on disk is still the broken one, yet the error is about depth, so the depth is
  // checked before the graph. A count of 1 already meets the maximum of 1.
  auto deep = run_turn(rt, TurnInput{});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "delegation depth exceeded (depth=1, max=1)");
  // A refused turn must not lower a counter that it never raised, or the turn that holds it would
  // lose its place.
  EXPECT_EQ(rt.depth->load(), 1u);
  rt.depth->store(0);

  // No agent with graph memory on, and graph memory off even without one.
  auto nameless = runtime({});
  // This refusal also comes ahead of the graph check, which would fail on the same file.
  EXPECT_EQ(run_turn(nameless, TurnInput{}).error().text(),
            "RuntimeConfig.agent_id must be set for run_turn");
  // Emptied so that the exact comparison below holds only the calls of the disabled turn.
  hooks->calls.clear();
  // This config names no agent and the graph is still broken, but the turn succeeds: with graph
  // memory off neither is checked. Only the completion hook is called, and no episode is recorded.
  auto off = runtime({.graph_memory_enabled = false});
  auto disabled = run_turn(off, TurnInput{});
  ASSERT_TRUE(disabled);
  EXPECT_EQ(turn_status_text(disabled->result.status), "GraphMemoryDisabled");
  EXPECT_TRUE(disabled->result.episode_id.is_nil());
  EXPECT_EQ(hooks->calls, std::vector<std::string>{"complete"});
}

// The span line of each turn that reaches it, as "agent turn depth"; turns that end before it
// (depth refused, graph memory off) open none.
TEST_F(RunTurnTest, EachTurnPastTheAgentCheckOpensItsSpanWithAgentTurnAndDepth) {
  env.set("VESK_TRAJECTORY_ENABLED", "off");
  velmiros::base::LogCapture logs;
  auto rt = runtime({.agent_id = std::string(kAgent), .max_delegation_depth = 2});
  // The input's depth of 3 is above the maximum of 2 and the turn still runs. That value is only
  // reported in the span, while the limit is applied to the runtime's own counter.
  ASSERT_TRUE(run_turn(rt, TurnInput{.user_message = "one", .depth = 3}));
  ASSERT_TRUE(run_turn(rt, TurnInput{.user_message = "two"}));
  // Setting the counter to the maximum makes the next turn fail the depth check, so it must leave
  // no span.
  rt.depth->store(2);
  ASSERT_FALSE(run_turn(rt, TurnInput{.user_message = "refused"}));
  rt.depth->store(0);
  auto off = runtime({.agent_id = std::string(kAgent), .graph_memory_enabled = false});
  ASSERT_TRUE(run_turn(off, TurnInput{.user_message = "off"}));

  std::vector<std::string> spans;
  for (const auto& record : logs.records()) {
    // Other log records of the turns are passed over; the span is recognised by its message.
    if (record.message != "vesk_runtime.run_turn") continue;
    EXPECT_EQ(record.level, velmiros::base::LogLevel::info);
    EXPECT_EQ(record.target, "vesk_runtime::runtime");
    std::string line;
    // Fields are joined in the order they were logged, so the expected lines fix the order of the
    // fields as well. A value is either text or an unsigned number; one of another type would
    // leave its key with nothing after it.
    for (const auto& field : record.fields) {
      line += line.empty() ? "" : " ";
      line += field.key + "=";
      if (const auto* text = std::get_if<std::string>(&field.value)) line += *text;
      if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
        line += std::to_string(*number);
      }
    }
    spans.push_back(line);
  }
  // Four turns were run and two spans are expected. The turn number is the count before the turn,
  // so it begins at 0 and the second turn shows 1.
  EXPECT_EQ(spans, (std::vector<std::string>{"agent_id=agent-1 turn=0 depth=3",
                                             "agent_id=agent-1 turn=1 depth=0"}));
}

TEST_F(RunTurnTest, TheStepLimitEndsTheTurnBeforeTheEpisodeAndKeepsTheCount) {
  {
    auto store = open_store();
    ASSERT_TRUE(store.write_node(patch("one", 1)));
    ASSERT_TRUE(store.write_node(patch("two", 2)));
  }
  // The two patches use up both permitted steps, and reaching the maximum is enough to end the
  // turn.
  auto rt = runtime({.agent_id = std::string(kAgent), .max_steps = 2});
  auto outcome = run_turn(rt, TurnInput{.user_message = "go"});
  // The limit is reported as a status of a successful outcome and not as an error, so a caller has
  // to look at the status.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(turn_status_text(outcome->result.status), "StepLimitExceeded { steps_executed: 2 }");
  EXPECT_TRUE(outcome->result.episode_id.is_nil());
  // The turn does not count as completed, so the next one would have the same number.
  EXPECT_EQ(rt.turn_count, 0u);
  auto store = open_store();
  EXPECT_TRUE(store.query_nodes_by_type("episode")->empty());
  // The outer dereference opens the result of the read; the optional inside is empty because the
  // stopped turn saved no state.
  EXPECT_FALSE(*store.load_runtime_state(kAgent));
}

}  // namespace
}  // namespace vesk::runtime
