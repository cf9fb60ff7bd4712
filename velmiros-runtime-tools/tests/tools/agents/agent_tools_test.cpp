// The agent, orchestration, task and hand tools against a kernel handle that plays the agents:
// the order of their checks, the contexts their messages carry, their guards, and how they
// word what the kernel answers.
#include "velmiros/runtime/tools/agents/agent_tools.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "unavailable_kernel_handle.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/tool_runner/tool_registry.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;

const base::Uuid kCaller = *base::parse_uuid("11111111-1111-4111-8111-111111111111");
const base::Uuid kHelper = *base::parse_uuid("22222222-2222-4222-8222-222222222222");

struct Sent {
  std::string agent;
  std::string message;
  std::optional<types::OrchestrationContext> context;
  std::optional<std::uint32_t> depth;
};

// "helper" and the helper's id resolve; a message to "broken" fails; every other reply
// repeats the message.
class AgentsHandle : public testing::UnavailableKernelHandle {
 public:
  HandleResult<base::Uuid> resolve_agent(const std::string& ref) override {
    if (ref == "helper" || ref == "broken" || parse_agent_id(ref)) {
      return ref == "broken" ? kCaller : parse_agent_id(ref).value_or(kHelper);
    }
    return std::unexpected(KernelHandleError::agent_not_found("Agent not found: " + ref));
  }
  HandleResult<std::string> send_to_agent_traced(
      const std::string& ref, const std::string& message,
      const std::optional<types::OrchestrationContext>& context, std::stop_token) override {
    {
      std::lock_guard lock(mutex);
      sent.push_back({ref, message, context, current_call_depth()});
    }
    if (ref == "broken") {
      return std::unexpected(KernelHandleError::failed("Send failed: the turn failed"));
    }
    auto id = resolve_agent(ref);
    if (!id) return std::unexpected(id.error());
    return "re: " + message;
  }
  std::vector<AgentInfo> list_agents() override { return agents; }
  HandleResult<std::vector<json>> hand_list() override { return hands; }

  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<AgentInfo> agents;
  std::vector<json> hands;
};

class AgentToolsTest : public ::testing::Test {
 protected:
  ToolResult call(std::string_view name, const json& input) {
    auto handler = find_tool(name);
    EXPECT_NE(handler, nullptr) << name;
    return handler ? handler(input, context_) : ToolResult(std::unexpected("no handler"));
  }
  void orchestrate(types::OrchestrationContext context) {
    context_.orchestration_slot = std::make_shared<SharedOrchestrationContext>(std::move(context));
  }

  std::shared_ptr<AgentsHandle> kernel_ = std::make_shared<AgentsHandle>();
  ToolContext context_ = [this] {
    ToolContext c;
    c.kernel = kernel_;
    c.agent_id = base::to_string(kCaller);
    return c;
  }();
};

TEST_F(AgentToolsTest, WithoutAKernelEveryToolButTheMergeRefusesBeforeReadingItsInput) {
  context_.kernel = nullptr;
  for (const char* name : {"agent_send",       "agent_spawn",     "agent_list",
                           "agent_kill",       "agent_find",      "agent_coordinate",
                           "agent_map_reduce", "agent_supervise", "agent_find_capabilities",
                           "agent_delegate",   "agent_pool_list", "agent_pool_spawn",
                           "task_post",        "task_claim",      "task_complete",
                           "task_list",        "hand_list",       "hand_status",
                           "hand_activate",    "hand_deactivate"}) {
    EXPECT_EQ(call(name, json::array()).error(), kKernelHandleMissing) << name;
  }
  orchestrate(new_root_orchestration_context(kCaller, {types::OrchestrationPattern::AdHoc{}}));
  EXPECT_EQ(*call("orchestration_shared_merge", {{"patch", {{"a", 1}}}}),
            "Merged 1 key(s) into orchestration shared_vars (1 total).");
}

TEST(AgentIdTest, ReadsExactlyTheFourForms) {
  const std::string id = "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {id, true},
      {"0F8E3C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B", true},
      {"0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b", true},
      {"{" + id + "}", true},
      {"urn:uuid:" + id, true},
      {" " + id, false},
      {id + " ", false},
      {"[" + id + "]", false},
      {"URN:UUID:" + id, false},
      {"helper", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_agent_id(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(base::to_string(*parsed), id);
    }
  }
}

TEST(CapabilitySpecTest, ParsesTextsAndOneKeyObjects) {
  using types::CapabilityKind;
  const auto text = [](CapabilityKind kind, std::string v) {
    return types::Capability::with_text(kind, std::move(v));
  };
  const std::string object_error =
      "capability object needs one of: tool_invoke, tool_all, memory_read, memory_write, "
      "net_connect, shell_exec, agent_message, kvn_connect, agent_spawn, kvn_discover";
  const std::string entry_error = "required_capabilities entries must be strings or objects";
  const struct {
    json entries;
    std::vector<types::Capability> required;
    std::string error;
  } cases[] = {
      {json::array(), {}, ""},
      {{"*", "TOOL_ALL", "  "}, {}, ""},
      {{" web_fetch "}, {text(CapabilityKind::ToolInvoke, "web_fetch")}, ""},
      {{{{"tool_invoke", " web_fetch "}}}, {text(CapabilityKind::ToolInvoke, " web_fetch ")}, ""},
      {{{{"tool_invoke", 5}, {"memory_read", "*"}}}, {text(CapabilityKind::MemoryRead, "*")}, ""},
      {{{{"memory_read", "x"}, {"tool_invoke", "t"}}}, {text(CapabilityKind::ToolInvoke, "t")}, ""},
      {{{{"agent_spawn", true}}, {{"kvn_discover", true}}},
       {types::Capability::of(CapabilityKind::AgentSpawn),
        types::Capability::of(CapabilityKind::KvnDiscover)},
       ""},
      {{json::object()}, {}, object_error},
      {{{{"agent_spawn", false}}}, {}, object_error},
      {{{{"other", "x"}}}, {}, object_error},
      {{"web_fetch", 3}, {}, entry_error},
      {{nullptr}, {}, entry_error},
  };
  for (const auto& c : cases) {
    auto parsed = parse_capability_spec(c.entries);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.entries.dump() << " " << parsed.error().text();
      EXPECT_EQ(*parsed, c.required) << c.entries.dump();
    } else {
      EXPECT_EQ(parsed.error(), ToolError::invalid_input(c.error)) << c.entries.dump();
    }
  }
}

TEST_F(AgentToolsTest, SendDerivesTheReceiversContextAndGuardsBudgetAndDepth) {
  // Checks in order: the id before the message, the budget before the depth.
  EXPECT_EQ(call("agent_send", json::array()).error(), "Missing 'agent_id' parameter");
  EXPECT_EQ(call("agent_send", {{"agent_id", 5}}).error(), "Missing 'agent_id' parameter");
  EXPECT_EQ(call("agent_send", {{"agent_id", "helper"}}).error(), "Missing 'message' parameter");
  EXPECT_EQ(call("agent_send", {{"agent_id", "nobody"}, {"message", "m"}}).error(),
            "Agent not found: nobody");

  // A caller outside any orchestration starts one; the message goes by the name given.
  EXPECT_EQ(*call("agent_send", {{"agent_id", "helper"}, {"message", "hi"}}), "re: hi");
  ASSERT_EQ(kernel_->sent.size(), 1u);
  auto first = kernel_->sent[0];
  EXPECT_EQ(first.agent, "helper");
  EXPECT_EQ(first.depth, 1u);
  ASSERT_TRUE(first.context);
  EXPECT_EQ(first.context->call_chain, (std::vector<base::Uuid>{kCaller, kHelper}));
  EXPECT_EQ(first.context->depth, 1u);
  EXPECT_EQ(first.context->remaining_budget_ms, std::nullopt);
  EXPECT_EQ(first.context->trace_id.size(), 36u);

  // Without an id and a context nothing is carried.
  context_.agent_id.reset();
  ASSERT_TRUE(call("agent_send", {{"agent_id", "helper"}, {"message", "hi"}}));
  EXPECT_EQ(kernel_->sent.back().context, std::nullopt);

  // Inside an orchestration the chain grows and the trace stays.
  auto root = new_root_orchestration_context(kCaller, {types::OrchestrationPattern::AdHoc{}});
  root.remaining_budget_ms = 0;
  orchestrate(root);
  {
    CallDepthScope deep(9);
    EXPECT_EQ(call("agent_send", {{"agent_id", "helper"}, {"message", "m"}}).error(),
              "Orchestration wall-clock budget is exhausted; cannot agent_send.");
  }
  root.remaining_budget_ms = 1;
  orchestrate(root);
  ASSERT_TRUE(call("agent_send", {{"agent_id", "helper"}, {"message", "m"}}));
  EXPECT_EQ(kernel_->sent.back().context->trace_id, root.trace_id);
  EXPECT_EQ(kernel_->sent.back().context->call_chain.size(), 2u);

  const std::string deep_text =
      "Inter-agent call depth exceeded (max {}). A->B->C chain is too deep. Use the task queue "
      "instead.";
  const struct {
    std::optional<std::uint32_t> limit;
    std::uint32_t depth;
    bool refused;
    std::uint32_t shown;
  } depths[] = {{std::nullopt, 4, false, 5},
                {std::nullopt, 5, true, 5},
                {0, 0, false, 1},
                {0, 1, true, 1},
                {2, 1, false, 2},
                {2, 2, true, 2}};
  for (const auto& d : depths) {
    CallDepthLimitScope limit(d.limit);
    CallDepthScope depth(d.depth);
    auto sent = call("agent_send", {{"agent_id", "helper"}, {"message", "m"}});
    if (d.refused) {
      EXPECT_EQ(sent.error(), fmt::format(fmt::runtime(deep_text), d.shown)) << d.depth;
    } else {
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_EQ(kernel_->sent.back().depth, d.depth + 1);
    }
  }
}

TEST_F(AgentToolsTest, ListShowsEightToolsAndCountsTheRest) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("t" + std::to_string(i));
  kernel_->agents = {
      {"id-1", "bare", "Running", "openai", "gpt", "", {}, {}},
      {"id-2", "busy", "Suspended", "anthropic", "claude", "Does things", {"a", "b"}, twelve},
      {"id-3", "eight", "Created", "p", "m", "", {}, {twelve.begin(), twelve.begin() + 8}},
  };
  EXPECT_EQ(*call("agent_list", json::object()),
            "Running agents (3):\n"
            "  - bare (id: id-1, state: Running, model: openai:gpt)\n"
            "  - busy (id: id-2, state: Suspended, model: anthropic:claude)\n"
            "    description: Does things\n"
            "    tags: a, b\n"
            "    tools: t0, t1, t2, t3, t4, t5, t6, t7 (+4 more)\n"
            "  - eight (id: id-3, state: Created, model: p:m)\n"
            "    tools: t0, t1, t2, t3, t4, t5, t6, t7\n");
  kernel_->agents.clear();
  EXPECT_EQ(*call("agent_list", json::object()), "No agents currently running.");
}

TEST_F(AgentToolsTest, MapReduceRunsWavesInItemOrderAndReduces) {
  orchestrate(new_root_orchestration_context(kCaller, {types::OrchestrationPattern::AdHoc{}}));
  EXPECT_EQ(call("agent_map_reduce", {{"items", "a"}}).error(), "Missing 'items'");
  EXPECT_EQ(call("agent_map_reduce", {{"items", {1, 2}}}).error(), "items array is empty");
  EXPECT_EQ(call("agent_map_reduce", {{"items", {"a"}}}).error(), "Missing 'map_prompt_template'");
  EXPECT_EQ(call("agent_map_reduce", {{"items", {"a"}}, {"map_prompt_template", "x"}}).error(),
            "Missing 'map_agent'");

  const json input = {{"items", {"a", 1, "b", nullptr, "c"}},
                      {"map_prompt_template", "Do {{item}} and {{item}}, not {{ item }}"},
                      {"map_agent", "helper"},
                      {"max_parallelism", 2},
                      {"reduce_prompt_template", "Join: {{results}}"}};
  auto done = call("agent_map_reduce", input);
  ASSERT_TRUE(done) << done.error();
  const auto result = json::parse(*done);
  EXPECT_EQ(result.at("map_results"),
            json::parse(R"([{"item":"a","result":"re: Do a and a, not {{ item }}"},
                            {"item":"b","result":"re: Do b and b, not {{ item }}"},
                            {"item":"c","result":"re: Do c and c, not {{ item }}"}])"));
  EXPECT_EQ(result.at("note"),
            "reduce_agent=self: continue in your reasoning using reduce_prompt to produce the "
            "final answer.");
  EXPECT_EQ(result.at("reduce_prompt"),
            "Join: re: Do a and a, not {{ item }}\n\n---\n\nre: Do b and b, not {{ item }}\n\n---"
            "\n\nre: Do c and c, not {{ item }}");
  ASSERT_EQ(kernel_->sent.size(), 3u);
  const auto job_id = result.at("job_id").get<std::string>();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& sent = kernel_->sent[i];
    ASSERT_TRUE(sent.context);
    const auto* pattern =
        std::get_if<types::OrchestrationPattern::MapReduce>(&sent.context->pattern.value);
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(pattern->job_id, job_id);
    EXPECT_EQ(pattern->phase, types::MapReducePhase::Map);
  }

  // A reduce agent by name gets the joined replies; a failing map item fails the whole call.
  kernel_->sent.clear();
  auto named = input;
  named["reduce_agent"] = "helper";
  named["items"] = {"a"};
  const auto reduced = json::parse(*call("agent_map_reduce", named));
  EXPECT_EQ(reduced.at("reduce_result"), "re: Join: re: Do a and a, not {{ item }}");
  EXPECT_FALSE(reduced.contains("note"));
  auto failing = input;
  failing["map_agent"] = "broken";
  EXPECT_EQ(call("agent_map_reduce", failing).error(), "Send failed: the turn failed");
}

TEST_F(AgentToolsTest, CoordinateRunsDependentWavesWithEarlierOutputs) {
  EXPECT_EQ(call("agent_coordinate", {{"tasks", "a"}}).error(), "Missing 'tasks'");
  EXPECT_EQ(call("agent_coordinate", {{"tasks", json::array()}}).error(), "tasks array is empty");
  EXPECT_EQ(call("agent_coordinate", {{"tasks",
                                       {{{"id", "a"}, {"agent", "helper"}, {"prompt", "p"}},
                                        {{"id", "b"}, {"agent", "helper"}}}}})
                .error(),
            "task missing prompt");
  EXPECT_TRUE(kernel_->sent.empty());

  const json graph = {
      {"tasks",
       {{{"id", "a"}, {"agent", "helper"}, {"prompt", "start"}},
        {{"id", "b"},
         {"agent", "helper"},
         {"prompt", "after {{a}} {{c}}"},
         {"depends_on", {"a", 7, nullptr}}},
        {{"id", "c"}, {"agent", "helper"}, {"prompt", "also {{a}}"}, {"depends_on", {"a"}}}}}};
  auto done = call("agent_coordinate", graph);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(json::parse(*done), json::parse(R"({"results":[
      {"id":"a","output":"re: start"},
      {"id":"b","output":"re: after re: start {{c}}"},
      {"id":"c","output":"re: also re: start"}]})"));
  // Every task of one call carries the same run id, with the caller as coordinator.
  std::set<std::string> runs;
  for (const auto& sent : kernel_->sent) {
    const auto* pattern =
        std::get_if<types::OrchestrationPattern::Coordination>(&sent.context->pattern.value);
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(pattern->coordinator_id, kCaller);
    runs.insert(pattern->task_id);
  }
  EXPECT_EQ(runs.size(), 1u);

  const json cyclic = {
      {"tasks",
       {{{"id", "a"}, {"agent", "helper"}, {"prompt", "p"}},
        {{"id", "b"}, {"agent", "helper"}, {"prompt", "p"}, {"depends_on", {"b"}}}}}};
  kernel_->sent.clear();
  EXPECT_EQ(call("agent_coordinate", cyclic).error(),
            "Coordinate: cyclic dependency or missing task id");
  EXPECT_EQ(kernel_->sent.size(), 1u);  // a ran first
  const json zero = {{"timeout_per_task", 0},
                     {"tasks", {{{"id", "a"}, {"agent", "helper"}, {"prompt", "p"}}}}};
  EXPECT_EQ(call("agent_coordinate", zero).error(), "Task a timed out after 0s");
}

TEST_F(AgentToolsTest, SuperviseChecksTheCriteriaWithoutRegardToCase) {
  EXPECT_EQ(call("agent_supervise", json::object()).error(), "Missing 'agent_id'");
  EXPECT_EQ(call("agent_supervise", {{"agent_id", "helper"}}).error(), "Missing 'task'");
  EXPECT_EQ(*call("agent_supervise",
                  {{"agent_id", "helper"}, {"task", "Report DONE"}, {"success_criteria", "done"}}),
            "re: Report DONE");
  EXPECT_EQ(*call("agent_supervise",
                  {{"agent_id", "helper"}, {"task", "x"}, {"success_criteria", "Finished"}}),
            "Supervised task completed but success_criteria 'Finished' not found in "
            "response.\n\nre: x");
  const auto& sent = kernel_->sent.back();
  const auto* pattern =
      std::get_if<types::OrchestrationPattern::Supervisor>(&sent.context->pattern.value);
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(pattern->supervisor_id, kCaller);
  EXPECT_EQ(pattern->task_type, "supervised_task");
  EXPECT_EQ(
      call("agent_supervise", {{"agent_id", "helper"}, {"task", "x"}, {"max_duration_secs", 0}})
          .error(),
      "Supervised task timed out after 0s");
}

TEST_F(AgentToolsTest, SharedMergeIsShallowAndCountsEveryPatchMember) {
  EXPECT_EQ(call("orchestration_shared_merge", json::object()).error(),
            "orchestration_shared_merge requires an active orchestration context");
  orchestrate(new_root_orchestration_context(kCaller, {types::OrchestrationPattern::AdHoc{}}));
  EXPECT_EQ(call("orchestration_shared_merge", {{"patch", json::array()}}).error(),
            "Missing 'patch' object");
  EXPECT_EQ(*call("orchestration_shared_merge", {{"patch", {{"a", 1}, {"cfg", {{"x", 1}}}}}}),
            "Merged 2 key(s) into orchestration shared_vars (2 total).");
  EXPECT_EQ(*call("orchestration_shared_merge", {{"patch", {{"cfg", {{"y", 2}}}, {"A", nullptr}}}}),
            "Merged 2 key(s) into orchestration shared_vars (3 total).");
  const auto vars = context_.orchestration_slot->copy().shared_vars;
  EXPECT_EQ(vars.at("cfg"), json({{"y", 2}}));
  EXPECT_TRUE(vars.at("A").is_null());
  // A message sent afterwards carries the merged variables.
  ASSERT_TRUE(call("agent_send", {{"agent_id", "helper"}, {"message", "m"}}));
  EXPECT_EQ(kernel_->sent.back().context->shared_vars, vars);
}

TEST_F(AgentToolsTest, HandListMarksActiveAndPausedHands) {
  kernel_->hands = {
      {{"id", "clip"},
       {"name", "Clip"},
       {"icon", "C"},
       {"status", "Active"},
       {"description", "Cuts"},
       {"instance_id", "i-1"}},
      {{"id", "lead"},
       {"name", "Lead"},
       {"status", "Error: boom"},
       {"description", ""},
       {"instance_id", ""}},
      {{"id", "x"}, {"status", "Paused"}},
  };
  EXPECT_EQ(*call("hand_list", json::object()),
            "Available Hands:\n\nC Clip (clip) [ACTIVE]\n  Cuts\n  Instance: i-1\n\n"
            " Lead (lead) [available]\n  Instance: \n\n ? (x) [PAUSED]\n");
  kernel_->hands.clear();
  EXPECT_EQ(*call("hand_list", json::object()),
            "No Hands available. Install hands to enable curated autonomous packages.");
  EXPECT_EQ(call("hand_status", {{"hand_id", 42}}).error(), "Missing 'hand_id' parameter");
}

TEST(ClaimedTaskContextTest, ContinuesThePostersTrace) {
  const std::string trace = "trace-1";
  const auto claimed = [&](json stamp, std::string created_by) {
    return json{{"id", "t1"},
                {"title", "T"},
                {"description", 5},
                {"created_by", created_by},
                {"payload", {{"orchestration", stamp}}}};
  };
  // The stamp's orchestrator roots the trace; the claimant is one call below it.
  auto context = claimed_task_orchestration_context(
      claimed({{"trace_id", trace}, {"orchestrator_id", base::to_string(kCaller)}}, ""), kHelper);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->trace_id, trace);
  EXPECT_EQ(context->call_chain, (std::vector<base::Uuid>{kCaller, kHelper}));
  EXPECT_EQ(context->shared_vars,
            (std::map<std::string, json>{{"task_queue_task_id", "t1"}, {"task_queue_title", "T"}}));
  // No readable orchestrator: the poster, else the claimant itself.
  context = claimed_task_orchestration_context(
      claimed({{"trace_id", trace}, {"orchestrator_id", "x"}}, base::to_string(kCaller)), kHelper);
  EXPECT_EQ(context->orchestrator_id, kCaller);
  context = claimed_task_orchestration_context(claimed({{"trace_id", trace}}, "nobody"), kHelper);
  EXPECT_EQ(context->call_chain, (std::vector<base::Uuid>{kHelper}));
  EXPECT_EQ(context->depth, 0u);
  EXPECT_EQ(claimed_task_orchestration_context(claimed({{"trace_id", 1}}, ""), kHelper),
            std::nullopt);
}

TEST(KvEntryRecordsTest, KeepKeysAndValuesAsStored) {
  auto records = kv_entries_to_json({{"", "{\"a\":1}"}, {"k\"\\", {1, nullptr, true}}, {"n", 2.5}});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].dump(), R"({"key":"","value":"{\"a\":1}"})");
  EXPECT_EQ(records[1].dump(), R"({"key":"k\"\\","value":[1,null,true]})");
  EXPECT_EQ(records[2].dump(), R"({"key":"n","value":2.5})");
}

}  // namespace
}  // namespace velmiros::runtime::tools
