// Event triggers: the ten pattern kinds against a set of events, the fire limit, the prompt and
// the wake context, the pattern's JSON form, proactive conditions, and a wake through a booted
// kernel.
#include "velmiros/kernel/triggers/trigger_engine.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/orchestration_trace.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

using P = TriggerPattern;
// This agent plays two parts: it is the subject of the sample events and the owner of the triggers
// that watch them. The fixed ids let the tests spell out call chains and description texts.
const base::Uuid kAgent = *base::parse_uuid("11111111-1111-4111-8111-111111111111");
const base::Uuid kOrchestrator = *base::parse_uuid("22222222-2222-4222-8222-222222222222");

// The order matters twice. fired_by reports names in this order, so the expected lists must follow
// it, and the wake context test picks the trace event by its index, 7. Add new events at the end,
// and extend the expected list of the pattern that matches everything.
std::vector<std::pair<std::string, types::EventPayload>> events() {
  types::OrchestrationTraceEntry trace;
  trace.trace_id = "trace-abc";
  trace.orchestrator_id = kOrchestrator;
  trace.agent_id = kAgent;
  // The kind as the trace's owner writes it: tagged by "type", its fields beside it.
  trace.event_type = nlohmann::ordered_json{{"type", "agent_failed"}, {"error", "boom"}};
  // The metadata travels with the wake: the wake context test finds step with the value 2 among
  // its shared variables.
  trace.metadata = nlohmann::json{{"step", 2}};
  return {
      {"spawned coder", types::LifecycleEvent{types::LifecycleEvent::Spawned{kAgent, "coder"}}},
      {"crashed", types::LifecycleEvent{types::LifecycleEvent::Crashed{kAgent, "oom"}}},
      {"started", types::LifecycleEvent{types::LifecycleEvent::Started{kAgent}}},
      {"quota warning",
       types::SystemEvent{types::SystemEvent::QuotaWarning{kAgent, "tokens", 91.5f}}},
      {"kernel started", types::SystemEvent{types::SystemEvent::KernelStarted{}}},
      {"memory notes.today",
       types::MemoryUpdate{types::MemoryOperation::Updated, "notes.today", kAgent}},
      {"tool failed", types::ToolResultPayload{"web_fetch", "t1", "404", false, 12}},
      {"trace agent_failed", trace},
      {"custom", types::CustomPayload{{'x', 'y'}}},
  };
}

// Builds a fresh engine for each event, so a firing on one event can't change the outcome for the
// next. The final 0 passed to register_trigger means no fire limit.
std::vector<std::string> fired_by(const TriggerPattern& pattern) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events()) {
    TriggerEngine engine;
    engine.register_trigger(kAgent, pattern, "wake", 0);
    if (!engine.evaluate_triggers(payload, std::nullopt).empty()) out.push_back(name);
  }
  return out;
}

TEST(TriggerEngine, EachPatternKindSelectsItsEvents) {
  using V = std::vector<std::string>;
  struct Case {
    TriggerPattern pattern;
    V fired;
  };
  // Letter case is treated differently by kind. Names, memory keys and trace event types must
  // match it: cod finds coder but Cod doesn't, and AGENT_FAILED finds no trace. System keywords
  // and content matches ignore it, so quotawarning finds QuotaWarning. Keywords and contents are
  // compared with the event's descriptive text, which is why usage_percent: 91.5 and (2 bytes) can
  // match. In the last case the filter names the agent instead of the orchestrator, so nothing
  // fires.
  const std::vector<Case> cases = {
      {{P::Lifecycle{}}, {"spawned coder", "crashed", "started"}},
      {{P::AgentSpawned{"cod"}}, {"spawned coder"}},
      {{P::AgentSpawned{"Cod"}}, {}},
      {{P::AgentSpawned{"*"}}, {"spawned coder"}},
      {{P::AgentTerminated{}}, {"crashed"}},
      {{P::System{}}, {"quota warning", "kernel started"}},
      {{P::SystemKeyword{"quotawarning"}}, {"quota warning"}},
      {{P::SystemKeyword{"KernelStarted"}}, {"kernel started"}},
      {{P::SystemKeyword{"usage_percent: 91.5"}}, {"quota warning"}},
      {{P::MemoryUpdate{}}, {"memory notes.today"}},
      {{P::MemoryKeyPattern{"notes."}}, {"memory notes.today"}},
      {{P::MemoryKeyPattern{"Notes"}}, {}},
      {{P::All{}},
       {"spawned coder", "crashed", "started", "quota warning", "kernel started",
        "memory notes.today", "tool failed", "trace agent_failed", "custom"}},
      {{P::ContentMatch{"FAILED"}}, {"tool failed", "trace agent_failed"}},
      {{P::ContentMatch{"(2 bytes)"}}, {"custom"}},
      {{P::OrchestrationTrace{}}, {"trace agent_failed"}},
      {{P::OrchestrationTrace{{"plan_started"}, {}, {}}}, {}},
      {{P::OrchestrationTrace{{"AGENT_FAILED"}, {}, {}}}, {}},
      {{P::OrchestrationTrace{{"agent_failed"}, "abc", kOrchestrator}}, {"trace agent_failed"}},
      {{P::OrchestrationTrace{{}, {}, kAgent}}, {}},
  };
  for (const auto& c : cases) {
    // The pattern's JSON form labels a failing case, as the cases have no names of their own.
    EXPECT_EQ(fired_by(c.pattern), c.fired) << write_trigger_pattern(c.pattern).dump();
  }
}

TEST(TriggerEngine, PromptLimitAndWakeContext) {
  TriggerEngine engine;
  // The placeholder stands in the prompt twice to show that both places are filled in, and the
  // limit of 1 is used up by the first evaluation.
  const auto id = engine.register_trigger(kAgent, {P::All{}}, "A {{event}} / {{event}}", 1);
  const types::EventPayload started = types::LifecycleEvent{types::LifecycleEvent::Started{kAgent}};
  // The second argument is the time budget in milliseconds, handed on to the wake's context as its
  // remaining budget.
  auto wakes = engine.evaluate_triggers(started, 5000);
  ASSERT_EQ(wakes.size(), 1u);
  const std::string described = "Agent " + base::to_string(kAgent) + " started";
  EXPECT_EQ(wakes[0].message, "A " + described + " / " + described);
  EXPECT_EQ(wakes[0].agent_id, kAgent);
  // An event that belongs to no trace starts a new one, named after the trigger's id.
  EXPECT_EQ(wakes[0].context.trace_id, "trigger-wake-" + base::to_string(id));
  EXPECT_EQ(wakes[0].context.remaining_budget_ms, 5000u);
  EXPECT_EQ(wakes[0].context.shared_vars.at("trigger_pattern"), "all");
  EXPECT_EQ(wakes[0].context.shared_vars.at("trigger_event_preview"), described);
  // The trigger can be recovered from the context of such a wake, in contrast to the trace wake
  // further down, which carries no trigger id.
  EXPECT_EQ(wake_trigger_of(wakes[0].context), id);
  // The limit is reached: the next evaluation switches it off and fires nothing.
  EXPECT_TRUE(engine.evaluate_triggers(started, std::nullopt).empty());
  // Reaching the limit doesn't remove the trigger. It can still be looked up, now disabled, and
  // the refused evaluation hasn't raised its count beyond 1.
  auto after = *engine.get_trigger(id);
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.fire_count, 1u);

  // A trace event's wake continues the trace.
  engine.register_trigger(kAgent, {P::OrchestrationTrace{}}, "t", 0);
  // Index 7 is the trace event in events(). The first trigger matches it as well but is disabled
  // by now, so a single wake comes back.
  auto trace_wakes = engine.evaluate_triggers(events()[7].second, std::nullopt);
  ASSERT_EQ(trace_wakes.size(), 1u);
  const auto& context = trace_wakes[0].context;
  EXPECT_EQ(context.trace_id, "trace-abc");
  EXPECT_EQ(context.depth, 1u);
  // The chain starts with the trace's orchestrator and ends with the agent, which makes two
  // entries at depth 1.
  EXPECT_EQ(context.call_chain, (std::vector<base::Uuid>{kOrchestrator, kAgent}));
  EXPECT_EQ(context.shared_vars.at("step"), 2);
  EXPECT_EQ(context.shared_vars.at("trigger_event_type"), "agent_failed");
  EXPECT_FALSE(context.shared_vars.contains("trigger_id"));
  // Code that relies on wake_trigger_of must cope with an empty result, since a wake that
  // continues a trace has no trigger id among its shared variables.
  EXPECT_EQ(wake_trigger_of(context), std::nullopt);

  // Taking gives new ids on restore; reassigning keeps them.
  const base::Uuid next = base::new_uuid_v4();
  auto taken = engine.take_agent_triggers(kAgent);
  // The disabled trigger is taken along with the active one, hence two.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(engine.restore_triggers(next, taken), 2u);
  auto restored = engine.list_triggers(next);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_NE(restored[0].id, taken[0].id);
  // The fire count survives taking and restoring. Both triggers have fired once, so the check
  // doesn't depend on the order of the list.
  EXPECT_EQ(restored[0].fire_count, 1u);
  EXPECT_EQ(engine.reassign_agent_triggers(next, kAgent), 2u);
  EXPECT_EQ(engine.list_triggers(kAgent)[0].id, restored[0].id);
  // The first call moved both triggers away, so the second finds none left under that agent and
  // reports 0 instead of an error.
  EXPECT_EQ(engine.reassign_agent_triggers(next, kAgent), 0u);
  EXPECT_TRUE(engine.remove_trigger(restored[0].id));
  EXPECT_FALSE(engine.remove_trigger(restored[0].id));
  EXPECT_EQ(engine.list_triggers(kAgent).size(), 1u);
}

TEST(TriggerEngine, DescribesTraceKindsAndMissionEventsInTheirTextForms) {
  using T = runtime::TraceEventType;
  const base::Uuid kTarget = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");
  // Varies the event kind alone, so every trace description below starts with the same trace id,
  // t1.
  auto trace = [&](T kind) -> types::EventPayload {
    return runtime::orchestration_trace_entry("t1", kOrchestrator, kAgent, std::nullopt, kind,
                                              std::chrono::system_clock::now(), {});
  };
  auto mission = [](std::string kind, nlohmann::ordered_json members) -> types::EventPayload {
    return types::MissionEvent{std::move(kind), std::move(members)};
  };
  const std::string target = "AgentId(" + base::to_string(kTarget) + ")";
  // Strings are quoted with their inner quotes and line feeds escaped, absent optional members
  // read None, and present ones are wrapped in Some. The float 0.9f must come out as 0.9, not with
  // the digits it shows when widened to double (about 0.899999976), and a zero cost keeps its
  // decimal as 0.0. Mission kinds and states turn from snake case into joined capitals, so
  // orchestrator_turn becomes OrchestratorTurn, while success_state stays a quoted string.
  const std::vector<std::pair<types::EventPayload, std::string>> cases = {
      {trace({T::AgentDelegated{kTarget, "fix \"it\""}}),
       "Orchestration trace t1 — AgentDelegated { target_agent: " + target +
           ", task: \"fix \\\"it\\\"\" }"},
      {trace({T::PlanStarted{2, 0.9f, {"r1", "r2"}, {}}}),
       "Orchestration trace t1 — PlanStarted { step_count: 2, confidence: 0.9, "
       "reasoning_step_ids: [\"r1\", \"r2\"], planner_follow_ups: [] }"},
      {trace({T::OrchestrationComplete{5, 0.0, 7, {kTarget}}}),
       "Orchestration trace t1 — OrchestrationComplete { total_tokens: 5, total_cost_usd: 0.0, "
       "total_duration_ms: 7, agents_used: [" +
           target + "] }"},
      {mission("mission_state_changed",
               {{"mission_id", "M"}, {"from", "running"}, {"to", "orchestrator_turn"}}),
       "Mission event: MissionStateChanged { mission_id: MissionId(\"M\"), from: Running, to: "
       "OrchestratorTurn }"},
      {mission("orchestrator_override", {{"mission_id", "M"}, {"reason", "a \"b\"\nc"}}),
       "Mission event: OrchestratorOverride { mission_id: MissionId(\"M\"), reason: "
       "\"a \\\"b\\\"\\nc\" }"},
      {mission("worker_completed",
               {{"mission_id", "M"}, {"feature_id", "F"}, {"success_state", "done"}}),
       "Mission event: WorkerCompleted { mission_id: MissionId(\"M\"), feature_id: "
       "FeatureId(\"F\"), success_state: \"done\", commit_or_snapshot: None, handoff: None }"},
      {mission("worker_completed", {{"mission_id", "M"},
                                    {"feature_id", "F"},
                                    {"success_state", "done"},
                                    {"commit_or_snapshot", "abc"}}),
       "Mission event: WorkerCompleted { mission_id: MissionId(\"M\"), feature_id: "
       "FeatureId(\"F\"), success_state: \"done\", commit_or_snapshot: Some(\"abc\"), "
       "handoff: None }"},
      {mission("mission_resume_required",
               {{"mission_id", "M"}, {"objective_preview", "ship"}, {"last_state", "paused"}}),
       "Mission event: MissionResumeRequired { mission_id: MissionId(\"M\"), objective_preview: "
       "\"ship\", last_state: Paused }"},
  };
  for (const auto& [payload, described] : cases) EXPECT_EQ(describe_event(payload), described);
}

TEST(TriggerPatternJson, ReadsAndWritesTheExternallyTaggedForm) {
  struct Case {
    std::string in;
    std::string out_or_error;
  };
  // A kind without members may come in as a plain string or as an object holding null, and both
  // are written back as the string. A kind with members needs the object form with exactly one
  // key. Unknown members such as extra are dropped without an error, and optional members left out
  // on input are written as null, so the output can differ from the input and still be right.
  const std::vector<Case> cases = {
      {R"("lifecycle")", R"("lifecycle")"},
      {R"({"lifecycle":null})", R"("lifecycle")"},
      {R"({"lifecycle":{}})", "invalid type: map, expected unit variant"},
      {R"("content_match")", "invalid type: unit variant, expected struct variant"},
      {R"({"content_match":{"substring":""}})", R"({"content_match":{"substring":""}})"},
      {R"({"agent_spawned":{"name_pattern":"x","extra":1}})",
       R"({"agent_spawned":{"name_pattern":"x"}})"},
      {R"({"all":null,"system":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"("everything")",
       "unknown variant `everything`, expected one of `lifecycle`, "
       "`agent_spawned`, `agent_terminated`, `system`, `system_keyword`, "
       "`memory_update`, `memory_key_pattern`, `all`, `content_match`, "
       "`orchestration_trace`"},
      {R"({"orchestration_trace":{"event_types":[]}})",
       R"({"orchestration_trace":{"event_types":[],"orchestrator_id":null,"trace_id_substring":null}})"},
      {R"({"orchestration_trace":{"trace_id_substring":"t"}})", "missing field `event_types`"},
      {R"({"orchestration_trace":{"event_types":[],"orchestrator_id":"nope"}})",
       "invalid value: string \"nope\", expected a formatted UUID string"},
      {R"({"system_keyword":{"keyword":7}})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_trigger_pattern(nlohmann::json::parse(c.in));
    // Folds success and failure into one string, so a case that unexpectedly parses shows its JSON
    // in the failure message where the error text was expected.
    const std::string got = read ? write_trigger_pattern(*read).dump() : read.error().text();
    EXPECT_EQ(got, c.out_or_error) << c.in;
  }
  // The kinds a caller tells apart.
  const std::pair<const char*, TriggerPatternErrorKind> kinds[] = {
      {R"("weather")", TriggerPatternErrorKind::UnknownVariant},
      {R"({"orchestration_trace":{}})", TriggerPatternErrorKind::MissingField},
      {R"({"system_keyword":{"keyword":7}})", TriggerPatternErrorKind::InvalidType},
      {R"({"orchestration_trace":{"event_types":[],"orchestrator_id":"nope"}})",
       TriggerPatternErrorKind::InvalidValue},
  };
  // Checks the error kind apart from the text, because a caller branches on the kind. A malformed
  // UUID is a string of the right type with a bad value, so it counts as InvalidValue and not
  // InvalidType.
  for (const auto& [in, kind] : kinds) {
    auto read = read_trigger_pattern(nlohmann::json::parse(in));
    ASSERT_FALSE(read) << in;
    EXPECT_EQ(read.error().kind, kind) << in;
  }
}

TEST(TriggerEngine, ProactiveConditions) {
  // Surrounding spaces and letter case are ignored for the word all.
  EXPECT_EQ(parse_proactive_condition(" ALL "), TriggerPattern{P::All{}});
  // The event name may be in any case and have a space before it. The condition has no room for an
  // agent name, so it becomes the wildcard pattern.
  EXPECT_EQ(parse_proactive_condition("event: Agent_Spawned"),
            TriggerPattern{P::AgentSpawned{"*"}});
  EXPECT_EQ(parse_proactive_condition("memory: inbox "),
            TriggerPattern{P::MemoryKeyPattern{"inbox"}});
  // An empty memory key is accepted as a pattern, unlike an empty event name, which is skipped
  // with a warning below.
  EXPECT_EQ(parse_proactive_condition("memory:"), TriggerPattern{P::MemoryKeyPattern{""}});
  // Conditions that are skipped: one warning each, naming the condition as trimmed, among the
  // schedule loops' messages.
  const std::pair<std::string_view, std::string_view> skipped[] = {
      {" event:weather ", "Unknown event condition: weather"},
      {"event: ", "Unknown event condition: "},
      {"Event:system", "Unrecognized proactive condition format"},
      {" sometimes\t", "Unrecognized proactive condition format"},
      {"", "Unrecognized proactive condition format"},
  };
  for (const auto& [condition, message] : skipped) {
    // A new capture for each condition keeps the count of one record exact.
    base::LogCapture log;
    EXPECT_FALSE(parse_proactive_condition(condition)) << condition;
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << condition;
    EXPECT_EQ(records[0].level, base::LogLevel::warn);
    EXPECT_EQ(records[0].target, "velmiros_kernel::background");
    EXPECT_EQ(records[0].message, message);
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].key, "condition");
    // The field holds the whole trimmed condition, while the message may name just a part: for the
    // first case the field is event:weather and the message ends in weather.
    EXPECT_EQ(std::get<std::string>(records[0].fields[0].value),
              std::string(text::trim_white_space(condition)));
  }
}

TEST(TriggerWakes, AProactiveAgentsConditionWakesItThroughTheKernel) {
  testing::TestHome home;
  test_support::FakeProviderServer server;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  types::AgentManifest manifest;
  manifest.name = "watcher";
  manifest.model.provider = "openai";
  manifest.model.model = "gpt-4o-mini";
  // No trigger is registered by hand in this test. Spawning the agent has to turn this condition
  // into one, which the count after the spawn confirms.
  manifest.schedule = {types::ScheduleMode::Proactive{{"memory:inbox"}}};
  auto agent = kernel->agents().spawn_agent(std::move(manifest));
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_EQ(kernel->triggers().engine().list_triggers(*agent).size(), 1u);

  // Queued before the event is published, because the wake starts a model turn that may ask for
  // its reply at once.
  server.enqueue(test_support::ScriptedReply{.text = "seen"});
  // The key inbox.1 is matched by the pattern inbox, so the condition needs part of the key and
  // not all of it.
  const types::EventPayload write =
      types::MemoryUpdate{types::MemoryOperation::Created, "inbox.1", *agent};
  auto wakes = kernel->agents().publish_and_fire_triggers(KernelEvent{*agent, std::nullopt, write});
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_TRUE(wakes[0].message.starts_with("[PROACTIVE ALERT] Condition 'memory:inbox' matched: "));
  // The returned wakes describe turns that run as separate tasks. Without this wait the request
  // count could be read before the turn has reached the server.
  kernel->agents().wait_for_trigger_tasks();
  EXPECT_EQ(server.requests().size(), 1u);

  kernel->shutdown();
}

// Runs until the kernel is quiet: no trigger task left and every turn's deferred graph writes
// made, twice in a row with no new model request between.
void settle(Kernel& kernel, const test_support::FakeProviderServer& server) {
  // The largest value can't equal a real request count, so the first round is never taken for a
  // quiet one. With no activity at all the loop therefore runs three rounds: the first sets the
  // count, the next two confirm it.
  std::size_t seen = static_cast<std::size_t>(-1);
  // The limit of 50 rounds keeps triggers that go on waking each other from hanging the test. The
  // loop then simply ends, and it is the caller's counts that show the problem.
  for (int quiet = 0, round = 0; quiet < 2 && round < 50; ++round) {
    kernel.agents().wait_for_trigger_tasks();
    // Deferred graph writes are events too and can fire triggers, so the trigger tasks are waited
    // for again right after this. The deadline is set afresh in each round.
    runtime::finish_deferred_graph_turns(std::chrono::steady_clock::now() +
                                         std::chrono::seconds(10));
    kernel.agents().wait_for_trigger_tasks();
    const std::size_t now = server.requests().size();
    // A new request resets the count to 0, so the two quiet rounds have to be consecutive.
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
}

// A trigger that matches every event, the graph writes of the turns it starts among them,
// fires once for each event from outside its own wake-up turns; a trigger of another agent
// that those writes match still wakes that agent.
TEST(TriggerWakes, AnAllTriggerFiresOncePerOutsideEventAndChainsThroughOtherAgentsRun) {
  testing::TestHome home;
  test_support::FakeProviderServer server;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  // More replies than the expected turns use up, so a trigger that wrongly wakes itself shows as a
  // wrong count and not as a turn without a reply.
  for (int i = 0; i < 40; ++i) server.enqueue(test_support::ScriptedReply{.text = "noted"});
  auto watcher = kernel->agents().spawn_agent(testing::fake_provider_manifest("watcher"));
  auto follower = kernel->agents().spawn_agent(testing::fake_provider_manifest("follower"));
  ASSERT_TRUE(watcher && follower);
  auto& engine = kernel->triggers().engine();
  const auto all = engine.register_trigger(*watcher, P{P::All{}}, "Event: {{event}}", 0);
  // Publishes through a handle that belongs to no agent, which makes the event an outside one, and
  // returns after the turns it set off have settled. Counts read after a call are therefore
  // stable. A failed assertion in here leaves the lambda but not the test.
  auto outside = [&](int n) {
    auto handle = kernel->agents().handle_for(std::nullopt);
    ASSERT_TRUE(handle->publish_event("deploy", {{"n", n}}));
    settle(*kernel, server);
  };

  outside(1);
  outside(2);
  // Two events, two firings and two model requests: the graph writes of the watcher's own turns
  // matched the pattern as well but added nothing.
  EXPECT_EQ(engine.get_trigger(all)->fire_count, 2u);
  EXPECT_EQ(server.requests().size(), 2u);

  // A chain: the watcher wakes on outside events only, the follower on the watcher's graph
  // writes, which the watcher's wake-up turn makes.
  ASSERT_TRUE(engine.remove_trigger(all));
  const auto first =
      engine.register_trigger(*watcher, P{P::ContentMatch{"custom event"}}, "Event: {{event}}", 0);
  // The watcher's id is part of the text to match, so the follower's own graph writes don't match
  // this trigger.
  const auto chained = engine.register_trigger(
      *follower, P{P::ContentMatch{"graph memory write: agent " + base::to_string(*watcher)}},
      "Seen: {{event}}", 0);
  outside(3);
  EXPECT_EQ(engine.get_trigger(first)->fire_count, 1u);
  // How many graph writes a turn makes isn't fixed here, so the test asks for at least one and
  // uses the actual number. If the follower fired twice, the total would be 2 earlier requests, 1
  // watcher turn and 2 follower turns, which is 5.
  const auto follows = engine.get_trigger(chained)->fire_count;
  EXPECT_GE(follows, 1u);
  // The watcher's turn, and one turn of the follower for each write it saw.
  EXPECT_EQ(server.requests().size(), 3u + follows);

  // An event raised at the end of a long chain (a write made after its turn's dispatch
  // returned carries the chain's depth) wakes nobody.
  const auto before = server.requests().size();
  base::LogCapture logs;
  const types::EventPayload deep = types::CustomPayload{{std::uint8_t{120}}};
  KernelEvent late{*follower, std::nullopt, deep};
  // Puts the event at the maximum depth directly, which saves building a real chain of that
  // length.
  late.trigger_depth = AgentTable::kMaxTriggerChainDepth;
  ASSERT_TRUE(engine.remove_trigger(chained));
  // Gives the follower a trigger that is sure to match. Without a match, the unchanged request
  // count would prove nothing about the depth limit.
  engine.register_trigger(*follower, P{P::All{}}, "Seen: {{event}}", 0);
  // The matching wakes are still returned at this depth, so a caller can't conclude from a
  // non-empty result that a turn has started. The request count and the warning below show that
  // the chain was cut.
  EXPECT_FALSE(kernel->agents().publish_and_fire_triggers(std::move(late)).empty());
  // Gives a wrongly started turn the time to reach the server before the count is compared.
  settle(*kernel, server);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Trigger chain too deep"));

  kernel->shutdown();
}

}  // namespace
}  // namespace velmiros::kernel
