// The agent, orchestration, task and hand tools reached through real turns of a booted kernel
// whose provider is played by the fake provider server: one agent's model calls a tool, the
// kernel runs the other agents' turns, and the tool's result goes back to the first model.
#include <gtest/gtest.h>

#include "velmiros/hands/hand_registry.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "velmiros/kernel/hands/hand_service.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/tool_runner/tool_registry.hpp"
#include "velmiros/runtime/tools/agents/agent_tools.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::kernel {
namespace {

using nlohmann::json;
using test_support::ScriptedReply;

// Tests queue the model's replies on server_ and then run turns. Agents share that queue unless
// given another provider, so replies must be enqueued in the order the requests will arrive: a
// nested turn's replies stand between the caller's tool call and the caller's next answer. Request
// indexes start at 0 and run on across turns and agents.
class AgentToolsTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { boot(); }

  // Returns void because ASSERT_TRUE needs that. A failed boot leaves this function with kernel_
  // still empty. The pools_, call_depth_limit_ and browser_ settings are read here, so a test that
  // changes them must call reboot() before they count.
  void boot() {
    auto config = testing::fake_provider_kernel_config(home_, server_);
    config.agent_pools = pools_;
    if (call_depth_limit_) config.runtime_limits.max_agent_call_depth = *call_depth_limit_;
    if (browser_) config.browser = *browser_;
    auto booted = boot_with_config(std::move(config));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
  }

  // The same home booted again, with the fixture's settings as they are now.
  void reboot() {
    // The old kernel is stopped and the fixture's reference dropped before boot() opens the same
    // home, so that two kernels do not work on its files at once.
    kernel_->shutdown();
    kernel_.reset();
    boot();
  }

  // The manifest points at the openai provider, which the fixture's config has the fake server
  // play. The tools list is the agent's grant; a test that needs a refusal leaves the tool out of
  // it.
  AgentId spawn(std::string name, std::vector<std::string> tools = {"file_read"},
                std::vector<std::string> tags = {}, std::string description = "") {
    types::AgentManifest manifest;
    manifest.name = std::move(name);
    manifest.description = std::move(description);
    manifest.tags = std::move(tags);
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    manifest.model.system_prompt = "You are terse.";
    manifest.capabilities.tools = std::move(tools);
    // Short test messages would read as small talk, which gets no tools.
    manifest.metadata["conversation_tool_gate"] = "off";
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  // Blocks until the turn has ended, nested turns it waited for included, and returns the model's
  // final text. A failed turn is recorded as a test failure and gives an empty string, so the test
  // carries on. Without a context the kernel picks the orchestration itself, which the
  // spawned-child and claimed-task tests rely on.
  std::string turn(const AgentId& agent, std::string message,
                   std::optional<types::OrchestrationContext> context = std::nullopt) {
    MessageRequest request;
    request.message = std::move(message);
    request.orchestration = std::move(context);
    auto report = kernel_->dispatch_agent_message(agent, std::move(request));
    EXPECT_TRUE(report) << report.error().text();
    return report ? report->result.response : std::string();
  }

  // The tool results a request handed back to the model, in order.
  std::vector<std::string> tool_results(std::size_t request) {
    std::vector<std::string> out;
    const auto requests = server_.requests();
    EXPECT_LT(request, requests.size());
    // EXPECT_LT records the failure but does not stop, so this return keeps the index below within
    // bounds.
    if (request >= requests.size()) return out;
    // A request carries the conversation so far, so results of earlier calls come before the new
    // ones. After one call and then two more, the next request yields three results and the new
    // ones start at index 1; hence the offsets and the back() calls in the tests.
    for (const auto& message : requests[request].json.at("messages")) {
      if (message.value("role", "") == "tool") out.push_back(message.value("content", ""));
    }
    return out;
  }

  // This is the raw JSON text, so a line break inside a prompt shows up as a backslash and an n.
  // An index past the end gives an empty string, which makes the following contains() check fail
  // instead of crashing.
  std::string body(std::size_t request) {
    const auto requests = server_.requests();
    return request < requests.size() ? requests[request].body : std::string();
  }

  // The tools text is pasted in unquoted, so it must already be a TOML array such as
  // ["file_read"]. The name comes before the first table header, which lets a test put further
  // top-level keys in front of the result.
  static std::string manifest_toml(std::string_view name, std::string_view tools) {
    return fmt::format(
        "name = \"{}\"\n[model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\n"
        "[capabilities]\ntools = {}\n",
        name, tools);
  }

  testing::TestHome home_;
  test_support::FakeProviderServer server_;
  std::vector<types::AgentPoolConfigEntry> pools_;
  // Unset leaves the limit that the config came with.
  std::optional<std::uint32_t> call_depth_limit_;
  std::optional<types::BrowserConfig> browser_;
  // Declared last and so destroyed first, while the server and the home it uses still exist.
  std::shared_ptr<Kernel> kernel_;
};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Five replies serve five requests: 0 and 1 are the lead's, 2 is the helper's, 3 and 4 are the
// lead's again.
TEST_F(AgentToolsTurnTest, SendRunsTheReceiversTurnInsideTheCallersOrchestration) {
  const auto lead =
      spawn("lead", {"agent_send", "agent_list", "agent_find", "agent_pool_list", "hand_list",
                     "task_list", "agent_find_capabilities", "orchestration_shared_merge"});
  const auto helper = spawn("helper", {"file_read"}, {"Math"}, "Does sums");
  // The context is made by the test so that its trace id is known and can be looked for in the
  // helper's prompt.
  const auto root =
      runtime::new_root_orchestration_context(lead, {types::OrchestrationPattern::AdHoc{}});
  // The merge gets a model round of its own before the send, so the variable is already in the
  // context when the helper's turn starts.
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c1", "orchestration_shared_merge", {{"patch", {{"unit", "metres"}}}}}}));
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c2", "agent_send", {{"agent_id", "helper"}, {"message", "Six times seven?"}}}}));
  // Third in the queue, so it answers the helper, whose request arrives while the lead's
  // agent_send is still waiting.
  server_.enqueue(ScriptedReply::of_text("forty-two"));
  // Six calls in one reply. Their results are checked by position in call order, after the two
  // results the lead already has: c3 is at index 2 and c8 at index 7.
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c3", "agent_list", json::object()},
       {"c4", "agent_find", {{"query", "MATH"}}},
       {"c5", "agent_find_capabilities", {{"required_capabilities", {"agent_send"}}}},
       {"c6", "agent_pool_list", json::object()},
       {"c7", "hand_list", json::object()},
       {"c8", "task_list", json::object()}}));
  server_.enqueue(ScriptedReply::of_text("The helper says forty-two."));

  EXPECT_EQ(turn(lead, "Ask the helper.", root), "The helper says forty-two.");
  ASSERT_EQ(server_.requests().size(), 5u);
  // The helper's turn joined the lead's trace one call deep, with the merged variable.
  const std::string helper_prompt = body(2);
  EXPECT_TRUE(contains(helper_prompt, "trace_id=" + root.trace_id)) << helper_prompt;
  // The number after the slash is the configured limit, which this test leaves open.
  EXPECT_TRUE(contains(helper_prompt, "Call depth: 1/"));
  EXPECT_TRUE(contains(helper_prompt, "Parent agent: " + base::to_string(lead)));
  EXPECT_TRUE(contains(helper_prompt, "Shared variables: 1 entries"));
  // The last entry is the answer to agent_send; the merge's result stands before it.
  EXPECT_EQ(tool_results(3).back(), "forty-two");

  const auto results = tool_results(4);
  // One result from the merge, one from the send and six from the last reply.
  ASSERT_EQ(results.size(), 8u);
  // The booted kernel's own assistant is listed first.
  EXPECT_TRUE(results[2].starts_with("Running agents (3):\n  - assistant (id: ")) << results[2];
  EXPECT_TRUE(contains(results[2], "    tags: Math\n    tools: file_read\n")) << results[2];
  const auto found = json::parse(results[3]);
  // The query "MATH" occurs in neither the helper's name nor its description, so this hit comes
  // from its tag "Math", matched without regard to case.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("id"), base::to_string(helper));
  EXPECT_EQ(found[0].at("model"), "openai:gpt-4o-mini");
  const auto capable = json::parse(results[4]);
  // Of the running agents the lead alone is expected here, since the helper was granted just
  // file_read.
  ASSERT_EQ(capable.size(), 1u);
  EXPECT_EQ(capable[0].at("name"), "lead");
  // The fixture's pools_ is empty in this test, so the pool list is an empty array and not an
  // error.
  EXPECT_EQ(results[5], "[]");
  // The built-in hands, sorted by id, none active.
  EXPECT_TRUE(results[6].starts_with("Available Hands:\n\n")) << results[6];
  EXPECT_TRUE(contains(results[6], "Clip Hand (clip) [available]\n")) << results[6];
  EXPECT_EQ(results[7], "No tasks found.");
}

// The browser tools are offered to an agent by default, and a call of one that is not exempt
// from the capability check reaches its handler (here: the configured browser is missing).
TEST_F(AgentToolsTurnTest, ADefaultAgentIsOfferedTheBrowserToolsAndCanUseThem) {
  browser_ = types::BrowserConfig{};
  // A path inside the test's home that does not exist. The handler then fails with a message of
  // its own, which proves the call got that far without starting a browser.
  browser_->chromium_path = (home_.path() / "no-such-browser").string();
  reboot();
  // An empty tools list gives the agent the default offer, in place of the file_read list that
  // spawn() would otherwise set.
  const auto agent = spawn("surfer", {});
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"b1", "browser_fill", {{"field", "email"}, {"value", "a@example.com"}}}}));
  server_.enqueue(ScriptedReply::of_text("done"));
  EXPECT_EQ(turn(agent, "Fill in the email field of the open form."), "done");

  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  std::vector<std::string> offered;
  for (const auto& tool : requests[0].json.at("tools")) {
    const std::string name = tool.at("function").at("name");
    if (name.starts_with("browser_")) offered.push_back(name);
  }
  // A browser tool added to the default offer or taken out of it changes this count.
  EXPECT_EQ(offered.size(), 15u);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "browser_run_js"), offered.end());
  const auto results = tool_results(1);
  ASSERT_EQ(results.size(), 1u);
  // This marker appears in the refusal of a tool outside an agent's list, as the kill test shows,
  // so its absence means the capability check let the call through.
  EXPECT_FALSE(contains(results[0], "tool_patch_mismatch")) << results[0];
  EXPECT_TRUE(contains(results[0], "Configured chromium_path not found: ")) << results[0];
}

// The limit is the turn's own, and the nested turn's tool calls run on threads of their own:
// the depth and the limit travel with them.
TEST_F(AgentToolsTurnTest, ANestedSendPastTheTurnsCallDepthLimitIsRefused) {
  // With a limit of 1 the lead's send to the helper (depth 1) still passes, while the helper's
  // send to the third agent (depth 2) is refused.
  call_depth_limit_ = 1;
  reboot();
  const auto lead = spawn("lead", {"agent_send"});
  spawn("helper", {"agent_send"});
  spawn("third");
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c1", "agent_send", {{"agent_id", "helper"}, {"message", "Ask the third."}}}}));
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c2", "agent_send", {{"agent_id", "third"}, {"message", "Hello?"}}}}));
  // The refusal goes back to the helper as a tool result, so its turn goes on and ends with this
  // text. The reply after it ends the lead's turn.
  server_.enqueue(ScriptedReply::of_text("too deep"));
  server_.enqueue(ScriptedReply::of_text("the helper could not ask"));
  EXPECT_EQ(turn(lead, "Start a chain."), "the helper could not ask");
  // Lead, helper, helper, lead. A fifth request would mean that the third agent got a turn after
  // all.
  ASSERT_EQ(server_.requests().size(), 4u);
  // Request 2 is the helper's second one and holds just the helper's own conversation, so its
  // refused call is at index 0.
  EXPECT_EQ(tool_results(2).at(0),
            "Error: Inter-agent call depth exceeded (max 1). A->B->C chain is too deep. Use the "
            "task queue instead.");
  // The lead sees an ordinary answer from the helper; the refusal one level down does not turn its
  // own send into an error.
  EXPECT_EQ(tool_results(3).at(0), "too deep");
}

TEST_F(AgentToolsTurnTest, SpawnedChildrenNeverHoldMoreThanTheirParent) {
  const auto lead = spawn("lead", {"agent_spawn", "file_read"});
  // The lead holds agent_spawn and file_read, so of the six manifests "reader" alone fits. The
  // others ask for a tool the lead lacks, use a path as a name, are not TOML, claim a reserved tag
  // or name a workspace outside the permitted area. The tags and workspace lines stand before the
  // name and so become top-level keys.
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c1", "agent_spawn", {{"manifest_toml", manifest_toml("greedy", R"(["shell_exec"])")}}},
       {"c2", "agent_spawn", {{"manifest_toml", manifest_toml("reader", R"(["file_read"])")}}},
       {"c3", "agent_spawn", {{"manifest_toml", manifest_toml("../escape", R"(["file_read"])")}}},
       {"c4", "agent_spawn", {{"manifest_toml", "not toml ["}}},
       {"c5",
        "agent_spawn",
        {{"manifest_toml", "tags = [\"hand:clip\"]\n" + manifest_toml("tagged", "[]")}}},
       {"c6",
        "agent_spawn",
        {{"manifest_toml", "workspace = \"/etc\"\n" + manifest_toml("outside", "[]")}}}}));
  server_.enqueue(ScriptedReply::of_text("done"));
  turn(lead, "Make helpers.");

  const auto results = tool_results(1);
  ASSERT_EQ(results.size(), 6u);
  // One refused spawn does not stop its neighbours: the six calls come from a single reply and
  // each gets a result at its own index.
  EXPECT_TRUE(results[0].starts_with(
      "Error: Spawn failed: Capability denied: Privilege escalation denied: child "
      "requests ToolInvoke(\"shell_exec\")"))
      << results[0];
  EXPECT_TRUE(results[1].starts_with("Agent spawned successfully.\n  ID: ")) << results[1];
  EXPECT_TRUE(results[1].ends_with("\n  Name: reader"));
  EXPECT_TRUE(results[2].starts_with("Error: Spawn failed: ")) << results[2];
  EXPECT_TRUE(results[3].starts_with("Error: Invalid manifest: ")) << results[3];
  // What a model writes claims no more than a client's manifest may.
  EXPECT_TRUE(results[4].starts_with("Error: Spawn failed: ")) << results[4];
  EXPECT_TRUE(contains(results[4], "tag 'hand:clip' is reserved for hands")) << results[4];
  EXPECT_TRUE(contains(results[5], "workspace '/etc' must lie inside")) << results[5];
  auto reader = kernel_->agents().resolve_agent("reader");
  ASSERT_TRUE(reader);
  // The link to the parent is stored in the registry entry.
  EXPECT_EQ(kernel_->agents().registry().agent_entry_snapshot(*reader)->parent, lead);
  // A refused spawn must leave no agent behind, not just report an error.
  EXPECT_FALSE(kernel_->agents().resolve_agent("greedy"));
  // The child's first turn continues the orchestration its parent spawned it in.
  server_.enqueue(ScriptedReply::of_text("hello"));
  // The turn is given no context, so the orchestrator named in its prompt comes from the spawn.
  // The lead's turn made requests 0 and 1, which makes this request number 2.
  turn(*reader, "hi");
  EXPECT_TRUE(contains(body(2), "- Orchestrator: " + base::to_string(lead))) << body(2);
}

// Two routes are covered for the agent without the grant: the tool call in its turn and the kernel
// handle called directly. Then the agent with the grant tries itself, an agent's name and finally
// a valid id.
TEST_F(AgentToolsTurnTest, KillNeedsTheGrantAndNeverEndsTheCaller) {
  const auto killer = spawn("killer", {"agent_kill"});
  const auto plain = spawn("plain", {"file_read"});
  const auto victim = spawn("victim");
  const auto spare = spawn("spare");
  const std::string victim_id = base::to_string(victim);
  server_.enqueue(ScriptedReply::of_tool_calls({{"c1", "agent_kill", {{"agent_id", victim_id}}}}));
  server_.enqueue(ScriptedReply::of_text("refused"));
  // The call of a tool outside the agent's list asks the operator to "Allow once", who says no.
  std::thread operator_denies([this] {
    auto& approvals = kernel_->approvals();
    // Waits up to 1000 times 10 ms, about ten seconds. If no request turns up, the loop after it
    // has nothing to resolve and the checks on the turn's result must show the failure.
    for (int i = 0; i < 1000 && approvals.pending_count() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& pending : approvals.list_pending()) {
      EXPECT_EQ(pending.kind, ApprovalKind::one_time_tool_grant);
      EXPECT_TRUE(approvals.resolve_approval(pending.id, ApprovalDecision::Denied, std::nullopt,
                                             std::nullopt, "test"));
    }
  });
  turn(plain, "End the victim.");
  // Joined before the checks, so the thread no longer touches the approvals or the test's state
  // while they run.
  operator_denies.join();
  EXPECT_TRUE(kernel_->agents().registry().agent_entry_snapshot(victim));
  EXPECT_TRUE(contains(tool_results(1).at(0), "tool_patch_mismatch")) << tool_results(1).at(0);
  // The kernel refuses an agent without the grant whatever route its call takes.
  EXPECT_EQ(kernel_->agents().handle_for(plain)->kill_agent(victim_id).error(),
            runtime::KernelHandleError::denied("Kill failed: Permission denied: agent " +
                                               base::to_string(plain) +
                                               " holds no grant to end agent " + victim_id));

  // The second call passes a name. agent_send accepts one, but agent_kill takes an agent id and
  // refuses "spare", so a loosely named target is not ended.
  server_.enqueue(
      ScriptedReply::of_tool_calls({{"c2", "agent_kill", {{"agent_id", base::to_string(killer)}}},
                                    {"c3", "agent_kill", {{"agent_id", "spare"}}}}));
  server_.enqueue(ScriptedReply::of_tool_calls({{"c4", "agent_kill", {{"agent_id", victim_id}}}}));
  server_.enqueue(ScriptedReply::of_text("done"));
  turn(killer, "End yourself, then the victim.");
  // The plain agent's turn made requests 0 and 1, so the killer's are 2, 3 and 4, and request 3
  // brings back c2 and c3.
  const auto first = tool_results(3);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "Error: Kill failed: an agent cannot end itself through agent_kill");
  EXPECT_EQ(first[1], "Error: Invalid agent ID");
  // Request 4 also repeats the two refusals, so the kill's own result is the last one.
  EXPECT_EQ(tool_results(4).back(), "Agent " + victim_id + " killed successfully.");
  EXPECT_FALSE(kernel_->agents().registry().agent_entry_snapshot(victim));
  EXPECT_TRUE(kernel_->agents().registry().agent_entry_snapshot(killer));
  // Shows that the call naming "spare" had no effect on the agent of that name.
  EXPECT_TRUE(kernel_->agents().registry().agent_entry_snapshot(spare));
}

TEST_F(AgentToolsTurnTest, MapReduceFailsWholeWhenOneWorkerFailsAndReducesOtherwise) {
  const auto lead = spawn("lead", {"agent_map_reduce"});
  spawn("mapper");
  // Both items go to the same agent, and a parallelism of 2 puts them in one wave. {{item}} stands
  // for the item and {{results}} for the joined map answers.
  const json failing = {{"items", {"a", "b"}},
                        {"map_prompt_template", "Describe {{item}}"},
                        {"map_agent", "mapper"},
                        {"max_parallelism", 2},
                        {"reduce_prompt_template", "Join {{results}}"},
                        {"reduce_agent", "mapper"}};
  server_.enqueue(ScriptedReply::of_tool_calls({{"c1", "agent_map_reduce", failing}}));
  server_.enqueue(ScriptedReply::of_text("about a"));
  // The two sends race, so either item may receive this error. That is why the check below looks
  // at the start of the message and not at an item.
  server_.enqueue(ScriptedReply::of_error(400, "the model refused"));
  server_.enqueue(ScriptedReply::of_text("one item failed"));
  turn(lead, "Map them.");
  // Both sends of the wave ended, no reduce message went out.
  ASSERT_EQ(server_.requests().size(), 4u);
  const auto failed = tool_results(3).at(0);
  EXPECT_TRUE(failed.starts_with("Error: Send failed: ")) << failed;

  auto passing = failing;
  // One send at a time makes the order certain: "about a" answers item a and "about b" item b, so
  // the results can be compared exactly.
  passing["max_parallelism"] = 1;
  server_.enqueue(ScriptedReply::of_tool_calls({{"c2", "agent_map_reduce", passing}}));
  server_.enqueue(ScriptedReply::of_text("about a"));
  server_.enqueue(ScriptedReply::of_text("about b"));
  server_.enqueue(ScriptedReply::of_text("a and b"));
  server_.enqueue(ScriptedReply::of_text("reduced"));
  turn(lead, "Map them again.");
  // Four requests from the first run and five from this one: 4 is the lead's, 5 and 6 map, 7
  // reduces and 8 is the lead's again.
  ASSERT_EQ(server_.requests().size(), 9u);
  // The answers are joined by a blank line, three dashes and another blank line. The backslashes
  // are doubled because body() is raw JSON, where a line break is written as two characters.
  EXPECT_TRUE(contains(body(7), "Join about a\\n\\n---\\n\\nabout b")) << body(7);
  // The last result belongs to this run, even if the failed one is still in the lead's
  // conversation.
  const auto result = json::parse(tool_results(8).back());
  EXPECT_EQ(result.at("map_results"),
            json::parse(R"([{"item":"a","result":"about a"},{"item":"b","result":"about b"}])"));
  EXPECT_EQ(result.at("reduce_result"), "a and b");
}

TEST_F(AgentToolsTurnTest, CoordinateRunsTheWaveToItsEndAndReportsTheFailingTask) {
  const auto lead = spawn("lead", {"agent_coordinate"});
  spawn("first");
  spawn("second");
  // Task a forms the first wave; b and c both wait for it and form the second. b names an agent
  // that does not exist, so it fails without a model request and takes no reply from the queue.
  const json graph = {
      {"tasks",
       {{{"id", "a"}, {"agent", "first"}, {"prompt", "Start."}},
        {{"id", "b"}, {"agent", "nobody"}, {"prompt", "Use {{a}}."}, {"depends_on", {"a"}}},
        {{"id", "c"}, {"agent", "second"}, {"prompt", "Extend {{a}}."}, {"depends_on", {"a"}}}}}};
  server_.enqueue(ScriptedReply::of_tool_calls({{"c1", "agent_coordinate", graph}}));
  server_.enqueue(ScriptedReply::of_text("seed"));
  server_.enqueue(ScriptedReply::of_text("grown"));
  server_.enqueue(ScriptedReply::of_text("b failed"));
  EXPECT_EQ(turn(lead, "Coordinate."), "b failed");
  // The lead, then a, then c, then the lead again; b adds none.
  ASSERT_EQ(server_.requests().size(), 4u);
  // c ran with a's output in its prompt although b, beside it in the wave, failed.
  EXPECT_TRUE(contains(body(2), "Extend seed.")) << body(2);
  // The whole call ends in the error of the failing task, and c's finished output "grown" is not
  // part of it.
  EXPECT_EQ(tool_results(3).at(0), "Error: Task b failed: Agent not found: nobody");
}

TEST_F(AgentToolsTurnTest, ASupervisedTaskThatNeverAnswersEndsAtItsLimit) {
  const auto lead = spawn("lead", {"agent_supervise"});
  // The slow agent has a provider of its own: on a loaded machine its turn may be stopped
  // before it asks the model, and its late answer must then not answer the lead instead.
  test_support::FakeProviderServer slow_provider;
  const auto slow = spawn("slow");
  // The model settings are read back so that the update changes the base URL and passes the other
  // values on as they were.
  const auto model = kernel_->agents().registry().agent_entry_snapshot(slow)->manifest.model;
  ASSERT_TRUE(kernel_->agents().registry().update_agent_model_and_provider(
      slow, model.model, model.provider, model.api_key_env, slow_provider.base_url() + "/v1"));
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c1",
        "agent_supervise",
        {{"agent_id", "slow"}, {"task", "Think hard."}, {"max_duration_secs", 1}}}}));
  auto late = ScriptedReply::of_text("too late");
  // The times are graded: the supervision limit is 1 s, the check below allows 3.5 s and the
  // answer comes after 4 s. Ending under 3.5 s shows that the lead did not wait for the answer,
  // with 2.5 s to spare on a slow machine.
  late.delay = std::chrono::milliseconds(4000);
  slow_provider.enqueue(std::move(late));
  server_.enqueue(ScriptedReply::of_text("gave up"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(turn(lead, "Supervise."), "gave up");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  // The timeout reaches the model as a tool error, so the lead's turn can still finish with a
  // text.
  EXPECT_EQ(tool_results(1).at(0), "Error: Supervised task timed out after 1s");
}

TEST_F(AgentToolsTurnTest, AClaimedTaskCarriesItsPostersOrchestrationToTheClaimant) {
  const auto lead = spawn("lead", {"task_post"});
  const auto worker = spawn("worker", {"task_claim", "task_complete", "task_list"});
  const auto root =
      runtime::new_root_orchestration_context(lead, {types::OrchestrationPattern::AdHoc{}});
  // The payload brings an "orchestration" value of its own. The kernel must put the poster's real
  // context in its place and keep the other keys, which the "dir" entry checks.
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c1",
        "task_post",
        {{"title", "Index"},
         {"description", "Index the docs"},
         {"priority", 2.5},
         {"payload", {{"orchestration", "forged"}, {"dir", "docs"}}}}}}));
  server_.enqueue(ScriptedReply::of_text("posted"));
  turn(lead, "Post it.", root);
  const auto posted = tool_results(1).at(0);
  ASSERT_TRUE(posted.starts_with("Task created with ID: ")) << posted;
  // The id is known once the post has run, so the worker's replies, which must name it, can be
  // enqueued only from here on.
  const std::string task_id = posted.substr(std::string("Task created with ID: ").size());

  server_.enqueue(ScriptedReply::of_tool_calls({{"c2", "task_claim", json::object()}}));
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c3", "task_complete", {{"task_id", task_id}, {"result", "indexed"}}},
       {"c4", "task_list", {{"status", "completed"}}}}));
  server_.enqueue(ScriptedReply::of_text("done"));
  turn(worker, "Work.");
  // The lead used requests 0 and 1, so request 3 is the worker's second one and holds the claim's
  // result.
  const auto claimed = json::parse(tool_results(3).at(0));
  EXPECT_EQ(claimed.at("assigned_to"), base::to_string(worker));
  EXPECT_EQ(claimed.at("payload").at("orchestration").at("trace_id"), root.trace_id);
  EXPECT_EQ(claimed.at("payload").at("dir"), "docs");
  // Holds the claim at index 0, the completion at 1 and the listing at 2.
  const auto finished = tool_results(4);
  EXPECT_EQ(finished.at(1), "Task " + task_id + " marked as completed.");
  const auto listed = json::parse(finished.at(2));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("result"), "indexed");

  // The worker's next turn, given no context, runs in the poster's trace.
  server_.enqueue(ScriptedReply::of_text("still here"));
  turn(worker, "Anything else?");
  EXPECT_TRUE(contains(body(5), "trace_id=" + root.trace_id)) << body(5);
  // In the first test a fresh root with one merged variable counts 1 entry. This test merges none,
  // so the three entries were added between the post and the claimant's turn.
  EXPECT_TRUE(contains(body(5), "Shared variables: 3 entries"));
}

TEST_F(AgentToolsTurnTest, ATaskIsClaimedByExactlyOneOfConcurrentClaimantsAndOutlivesARestart) {
  const auto poster = spawn("poster");
  std::vector<AgentId> claimants{spawn("one"), spawn("two"), spawn("three")};
  // The tools are called directly, without a model turn, so that the threads compete for the claim
  // itself and not for scripted replies.
  const auto post = runtime::tools::find_tool("task_post");
  const auto claim = runtime::tools::find_tool("task_claim");
  runtime::tools::ToolContext posting;
  posting.kernel = kernel_->agents().handle_for(poster);
  posting.agent_id = base::to_string(poster);
  ASSERT_TRUE(post({{"title", "only"}, {"description", "one task"}}, posting));

  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // the vector does not move.
  std::vector<std::string> answers(claimants.size());
  {
    // The inner block ends the life of the jthreads, and their destructors join. Without it the
    // answers would be read below while claims could still be writing them.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < claimants.size(); ++i) {
      // The index is captured by value because the loop variable changes while the thread runs;
      // the rest outlives the threads and is taken by reference.
      threads.emplace_back([&, i] {
        runtime::tools::ToolContext context;
        context.kernel = kernel_->agents().handle_for(claimants[i]);
        context.agent_id = base::to_string(claimants[i]);
        auto answer = claim(json::object(), context);
        answers[i] = answer ? *answer : answer.error();
      });
    }
  }
  // A claim that wins returns the task as a JSON object, so its answer starts with a brace; the
  // others get a plain sentence.
  const auto won =
      std::ranges::count_if(answers, [](const std::string& a) { return a.starts_with("{"); });
  EXPECT_EQ(won, 1);
  EXPECT_EQ(std::ranges::count(answers, std::string("No tasks available.")), 2);

  // The listing below comes from a newly booted kernel, so the task must have been stored in the
  // home.
  reboot();
  runtime::tools::ToolContext listing;
  listing.kernel = kernel_->agents().handle_for(std::nullopt);
  const auto listed = json::parse(*runtime::tools::find_tool("task_list")(json::object(), listing));
  ASSERT_EQ(listed.size(), 1u);
  // The claim itself survives as well: the task does not fall back to being free for another
  // claimant.
  EXPECT_EQ(listed[0].at("status"), "in_progress");
  EXPECT_EQ(listed[0].at("title"), "only");
}

TEST_F(AgentToolsTurnTest, DelegationPicksTheBestMatchAndRecordsTheTrace) {
  const auto lead = spawn("lead", {"agent_delegate"});
  spawn("cook", {"file_read"}, {"kitchen"}, "Makes soup");
  const auto researcher =
      spawn("researcher", {"file_read", "web_fetch"}, {"Research"}, "Reads papers");
  // Both candidates hold file_read, so the requirement does not decide. The preferred tag
  // "research" matches the researcher's "Research" without regard to case, and "papers" is in its
  // description too, while the cook has neither.
  server_.enqueue(ScriptedReply::of_tool_calls({{"c1",
                                                 "agent_delegate",
                                                 {{"task", "Summarise the papers"},
                                                  {"required_capabilities", {"file_read"}},
                                                  {"preferred_tags", {"research"}},
                                                  {"semantic_ranking", false}}}}));
  server_.enqueue(ScriptedReply::of_text("A summary."));
  server_.enqueue(ScriptedReply::of_text("Delegated."));
  EXPECT_EQ(turn(lead, "Delegate."), "Delegated.");
  EXPECT_TRUE(contains(body(1), "Summarise the papers"));
  EXPECT_TRUE(contains(body(1), "- Orchestrator: " + base::to_string(lead))) << body(1);
  EXPECT_EQ(tool_results(2).at(0), "A summary.");
  const auto traces = kernel_->agents().orchestration_trace_snapshot();
  // The trace holds other events beside the delegation. An entry without a type reads as an empty
  // string and is passed over.
  const auto delegated = std::ranges::find_if(traces, [](const types::OrchestrationTraceEntry& e) {
    return e.event_type.value("type", "") == "agent_delegated";
  });
  ASSERT_NE(delegated, traces.end());
  EXPECT_EQ(delegated->agent_id, lead);
  EXPECT_EQ(delegated->event_type.at("target_agent"), base::to_string(researcher));

  // The caller's memory graph holds the hand-off as an episode of its own, beside the turn's.
  namespace vm = vesk::memory;
  // A second store is opened on the lead's database, so the check reads what was written there and
  // not the kernel's memory.
  auto store =
      vm::GraphMemoryStore::open(vm::graph_database_path(home_.path(), base::to_string(lead)));
  ASSERT_TRUE(store) << store.error().text();
  auto episodes = store->query_nodes_by_type("episode");
  ASSERT_TRUE(episodes) << episodes.error().text();
  // The query returns episodes of ordinary turns as well; a set delegation_to marks the hand-off.
  // std::get relies on the type filter above, since it throws for another kind of node.
  const auto handoff = std::ranges::find_if(*episodes, [](const vm::VeskMemoryNode& node) {
    return std::get<vm::EpisodicNode>(node.node_type).delegation_to.has_value();
  });
  ASSERT_NE(handoff, episodes->end());
  const auto& episode = std::get<vm::EpisodicNode>(handoff->node_type);
  EXPECT_EQ(episode.delegation_to, base::to_string(researcher));
  EXPECT_EQ(episode.tool_calls, std::vector<std::string>{"agent_delegate"});
  ASSERT_TRUE(episode.trace_event);
  const auto* event = episode.trace_event->find("event_type");
  ASSERT_TRUE(event && event->find("type"));
  EXPECT_EQ(event->find("type")->as_string(), "agent_delegated");
}

TEST_F(AgentToolsTurnTest, DelegationRankingByTagsAndTaskWords) {
  spawn("cook", {"file_read"}, {"kitchen"}, "Makes soup");
  spawn("scholar", {"file_read"}, {"research"}, "Reads papers");
  spawn("paper-folder", {"file_read", "web_fetch"}, {}, "Folds paper cranes");
  // The fourth case shows a preferred tag outweighing task words: "fold paper cranes" alone picks
  // paper-folder, but with the research tag the scholar wins. In the last case "read" suits the
  // scholar's description, yet the required web_fetch leaves paper-folder as the one that
  // qualifies among the three.
  const struct {
    std::string task;
    std::vector<std::string> tags;
    std::vector<types::Capability> required;
    std::string chosen;
  } cases[] = {
      {"anything", {"RESEARCH"}, {}, "scholar"},
      {"make soup", {}, {}, "cook"},
      {"fold paper cranes", {}, {}, "paper-folder"},
      {"fold paper cranes", {"research", "research"}, {}, "scholar"},
      {"read",
       {},
       {types::Capability::with_text(types::CapabilityKind::ToolInvoke, "web_fetch")},
       "paper-folder"},
  };
  for (const auto& c : cases) {
    runtime::DelegateOptions options;
    // Keeps the ranking to tags and words, so the expected choice does not hang on a model's
    // answer.
    options.semantic_ranking = false;
    auto chosen = kernel_->agents().delegate_task(c.task, c.required, c.tags,
                                                  runtime::DelegationStrategy::BestMatch, options);
    ASSERT_TRUE(chosen) << c.task << ": " << chosen.error().text();
    EXPECT_EQ(kernel_->agents().registry().agent_entry_snapshot(*chosen)->name, c.chosen) << c.task;
  }
  // Required capabilities are a condition and not a preference: if no agent holds them the call
  // fails and does not return the nearest match.
  EXPECT_EQ(kernel_->agents()
                .delegate_task(
                    "x", {types::Capability::with_text(types::CapabilityKind::ShellExec, "rm")}, {},
                    runtime::DelegationStrategy::BestMatch, {})
                .error()
                .text(),
            "No agents found matching required capabilities");
}

TEST_F(AgentToolsTurnTest, PoolWorkersAreSpawnedUpToTheCap) {
  // The manifest file and the pool entry must both be in place before the reboot, because the pool
  // settings are read when the kernel boots. The path is relative to the home.
  home_.write("pool/worker.toml", manifest_toml("pool-worker", R"(["file_read"])"));
  // The last value is the cap on running workers, here 1, so a second spawn has to fail.
  pools_ = {{"crew", "pool/worker.toml", 1}};
  reboot();
  const auto lead = spawn("lead", {"agent_pool_spawn", "agent_pool_list", "file_read"});
  server_.enqueue(
      ScriptedReply::of_tool_calls({{"c1", "agent_pool_spawn", {{"pool_name", "crew"}}}}));
  // c2 gives a number as pool_name and "crew" as name. The error below speaks of crew, so a
  // pool_name that is not a string is passed over and name is used.
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c2", "agent_pool_spawn", {{"pool_name", 5}, {"name", "crew"}}},
       {"c3", "agent_pool_spawn", {{"pool_name", "none"}}},
       {"c4", "agent_pool_list", json::object()}}));
  server_.enqueue(ScriptedReply::of_text("done"));
  turn(lead, "Staff the crew.");
  EXPECT_TRUE(tool_results(1).at(0).starts_with("Spawned pool worker pool-worker ("))
      << tool_results(1).at(0);
  // Index 0 repeats the first spawn's result, so c2, c3 and c4 are at 1, 2 and 3.
  const auto second = tool_results(2);
  EXPECT_EQ(second.at(1), "Error: Pool crew is at max_instances (1)");
  EXPECT_EQ(second.at(2), "Error: Unknown agent pool: none");
  const auto pools = json::parse(second.at(3));
  // The refused spawn is not counted; the first worker is the one running.
  EXPECT_EQ(pools.at(0).at("running"), 1);
  EXPECT_EQ(pools.at(0).at("manifest_path"), "pool/worker.toml");
}

TEST_F(AgentToolsTurnTest, HandToolsPassTheKernelsAnswerOn) {
  const auto lead = spawn("lead", {"hand_status", "hand_activate", "hand_deactivate", "hand_list"});
  // The status call comes first and still finds no instance. A config that is not an object does
  // not stop the activation, and a numeric instance_id is treated as missing, since the tool wants
  // text.
  server_.enqueue(
      ScriptedReply::of_tool_calls({{"c1", "hand_status", {{"hand_id", "clip"}}},
                                    {"c2", "hand_activate", {{"hand_id", "clip"}, {"config", "x"}}},
                                    {"c3", "hand_deactivate", {{"instance_id", 7}}}}));
  server_.enqueue(ScriptedReply::of_text("done"));
  turn(lead, "Hands.");
  const auto results = tool_results(1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "Error: No active instance found for hand 'clip'");
  EXPECT_TRUE(results[1].starts_with("Hand 'clip' activated!\n  Instance: ")) << results[1];
  EXPECT_TRUE(results[1].ends_with("\n  Agent: clip-hand (Active)")) << results[1];
  EXPECT_EQ(results[2], "Error: Missing 'instance_id' parameter");
  // The activation went through the kernel: the instance and its agent exist.
  const auto instances = kernel_->hands().registry().list_instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_TRUE(instances[0].agent_id);

  // The instance now shows in the status and in the listing, with its agent.
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"c4", "hand_status", {{"hand_id", "clip"}}}, {"c5", "hand_list", json::object()}}));
  server_.enqueue(ScriptedReply::of_text("seen"));
  turn(lead, "And now?");
  // The three results of the first turn are still in the conversation, so the new ones start at
  // index 3.
  const auto later = tool_results(3);
  ASSERT_EQ(later.size(), 5u);
  const std::string instance = base::to_string(instances[0].instance_id);
  // Searched for and not compared from the start, because the line has something in front of the
  // hand's name.
  EXPECT_TRUE(later[3].find(" Clip Hand \u2014 Active\n  Instance: " + instance +
                            "\n  Agent: clip-hand\n  Activated: ") != std::string::npos)
      << later[3];
  EXPECT_TRUE(contains(later[4], "Clip Hand (clip) [ACTIVE]\n")) << later[4];
  EXPECT_TRUE(contains(later[4], "  Instance: " + instance + "\n")) << later[4];
  // The service is asked directly here, to compare its fields with the registry's instance without
  // the text layout of the tools.
  auto status = kernel_->hands().operation("status", {{"hand_id", "clip"}});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->at("hand_id"), "clip");
  EXPECT_EQ(status->at("agent_id"), base::to_string(*instances[0].agent_id));
  EXPECT_TRUE(status->contains("updated_at"));
  auto listed = kernel_->hands().operation("list", json::object());
  ASSERT_TRUE(listed);
  for (const auto& hand : *listed) {
    EXPECT_TRUE(hand.at("tools").is_array());
    if (hand.at("id") == "clip") {
      EXPECT_EQ(hand.at("agent_id"), base::to_string(*instances[0].agent_id));
    } else {
      // The activation must change the state of clip and leave the other hands as they were.
      EXPECT_EQ(hand.at("status"), "available");
    }
  }
}

// The hand listing is ordered by name (byte-wise, so "Alpha" before "Beta" before "alpha"),
// whatever the ids; its category is the display word; an activation names its hand.
TEST_F(AgentToolsTurnTest, HandListIsOrderedByNameWithDisplayCategories) {
  const auto hand = [](const std::string& id, const std::string& name) {
    return "id = \"" + id + "\"\nname = \"" + name +
           "\"\ndescription = \"d\"\ncategory = \"data\"\n[agent]\nname = \"" + id +
           "-agent\"\ndescription = \"a\"\nsystem_prompt = \"p\"\n";
  };
  // The ids run against the names on purpose: sorted by id the order would be a-lower, b-beta,
  // c-alpha, so a listing sorted by id fails the check below. Byte-wise 'A' is 65, 'B' is 66 and
  // 'a' is 97.
  for (const auto& [id, name] : {std::pair{"a-lower", "alpha"}, std::pair{"b-beta", "Beta"},
                                 std::pair{"c-alpha", "Alpha"}}) {
    ASSERT_TRUE(kernel_->hands().operation("install", {{"toml", hand(id, name)}}));
  }
  auto listed = kernel_->hands().operation("list", json::object());
  ASSERT_TRUE(listed);
  std::vector<std::string> ours;
  for (const auto& entry : *listed) {
    const std::string id = entry.at("id");
    // The built-in hands are in the same listing, so the test picks out its own three and compares
    // their relative order.
    if (id == "a-lower" || id == "b-beta" || id == "c-alpha") {
      ours.push_back(id);
      // The manifests say "data" in lower case; the listing shows the display form.
      EXPECT_EQ(entry.at("category"), "Data");
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"c-alpha", "b-beta", "a-lower"}));
  auto activated = kernel_->hands().operation("activate", {{"hand_id", "b-beta"}});
  ASSERT_TRUE(activated) << activated.error().text();
  EXPECT_EQ(activated->at("hand_id"), "b-beta");
  // Its times are UTC written with the numeric offset.
  auto status = kernel_->hands().operation("status", {{"hand_id", "b-beta"}});
  ASSERT_TRUE(status) << status.error().text();
  for (const char* key : {"activated_at", "updated_at"}) {
    const std::string at = status->at(key);
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    EXPECT_NE(at.find('T'), std::string::npos) << at;
  }
  // The instance id is taken in any standard text form, braces included.
  const std::string instance = activated->at("instance_id");
  // The braces are added around the id the activation returned, so a successful call shows that
  // both forms name the same instance.
  auto deactivated =
      kernel_->hands().operation("deactivate", {{"instance_id", "{" + instance + "}"}});
  EXPECT_TRUE(deactivated) << deactivated.error().text();
  // Text that is no UUID is refused with the reader's reason.
  auto refused = kernel_->hands().operation("deactivate", {{"instance_id", "nope"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Invalid instance ID: invalid UUID text \"nope\"");
}

}  // namespace
}  // namespace velmiros::kernel
