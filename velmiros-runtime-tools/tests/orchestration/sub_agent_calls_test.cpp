// The coordination and map-reduce workers against a kernel handle that plays the agents: the
// context each call carries, failures and time limits, the mission rows while a task runs, and
// a wave whose results keep the order in which its workers were made.
#include "velmiros/runtime/orchestration/sub_agent_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "unavailable_kernel_handle.hpp"
#include "velmiros/runtime/orchestration/mission_attribution.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"

namespace velmiros::runtime {
namespace {

const base::Uuid kCaller = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid kHelper = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");

struct SentMessage {
  std::string agent;
  std::string message;
  std::optional<types::OrchestrationContext> context;
  std::optional<std::pair<std::string, std::optional<std::string>>> mission;
};

// Knows one agent, "helper"; its reply is the message's echo after an optional delay. A
// message that contains "fail" is refused.
class AgentsKernel final : public testing::UnavailableKernelHandle {
 public:
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::chrono::milliseconds> delay_for_message;

  HandleResult<base::Uuid> resolve_agent(const std::string& ref) override {
    if (ref == "helper" || ref == base::to_string(kHelper)) return kHelper;
    return std::unexpected(KernelHandleError::agent_not_found("Agent not found: " + ref));
  }
  HandleResult<std::string> send_to_agent_traced(
      const std::string& ref, const std::string& message,
      const std::optional<types::OrchestrationContext>& context, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex);
      sent.push_back({ref, message, context, mission_attribution_for(ref)});
    }
    auto wait = delay;
    if (auto it = delay_for_message.find(message); it != delay_for_message.end()) wait = it->second;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (stop.stop_requested()) {
        abandoned = true;
        return std::unexpected(KernelHandleError::failed("stopped"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (auto id = resolve_agent(ref); !id) return std::unexpected(id.error());
    if (message.find("fail") != std::string::npos) {
      return std::unexpected(KernelHandleError::failed("Send failed: boom"));
    }
    return "re: " + message;
  }

  std::vector<SentMessage> messages() {
    std::lock_guard lock(mutex);
    return sent;
  }

  std::mutex mutex;
  std::vector<SentMessage> sent;
  std::atomic<bool> abandoned{false};
};

CoordinateTask task_for(std::shared_ptr<AgentsKernel> kernel, std::string agent) {
  CoordinateTask task;
  task.agent = std::move(agent);
  task.task_id = "t1";
  task.run_id = "run-1";
  task.prompt = "summarise";
  task.kernel = std::move(kernel);
  task.caller_id = kCaller;
  return task;
}

TEST(SubAgentCallsTest, CoordinationTaskCarriesAChildContextOfTheCaller) {
  auto kernel = std::make_shared<AgentsKernel>();

  // Without a parent context: a fresh one rooted at the caller.
  auto fresh = task_for(kernel, "helper");
  fresh.efficient_mode = "balanced";
  auto result = run_coordinate_task(fresh);
  EXPECT_EQ(result.label, "t1");
  EXPECT_EQ(result.outcome, SubAgentOutcome(SubAgentReplied{"re: summarise"}));
  auto sent = kernel->messages();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].context);
  const auto& context = *sent[0].context;
  EXPECT_EQ(context.call_chain, (std::vector<base::Uuid>{kCaller, kHelper}));
  EXPECT_EQ(context.depth, 1u);
  EXPECT_EQ(context.orchestrator_id, kCaller);
  EXPECT_EQ(context.trace_id.size(), 36u);
  EXPECT_EQ(context.efficient_mode, "balanced");
  EXPECT_EQ(
      context.pattern.value,
      decltype(context.pattern.value)(types::OrchestrationPattern::Coordination{kCaller, "run-1"}));

  // With a parent: its trace, budget and variables travel on; the chain grows by one.
  auto parent = new_root_orchestration_context(kHelper, {types::OrchestrationPattern::AdHoc{}});
  parent.remaining_budget_ms = 5000;
  parent.shared_vars["k"] = 1;
  auto nested = task_for(kernel, "helper");
  nested.parent_context = parent;
  nested.efficient_mode = "aggressive";  // only for a fresh context
  run_coordinate_task(nested);
  const auto child = *kernel->messages().at(1).context;
  EXPECT_EQ(child.trace_id, parent.trace_id);
  EXPECT_EQ(child.call_chain, (std::vector<base::Uuid>{kHelper, kHelper}));
  EXPECT_EQ(child.depth, 1u);
  EXPECT_EQ(child.remaining_budget_ms, 5000u);
  EXPECT_EQ(child.shared_vars.at("k"), 1);
  EXPECT_EQ(child.efficient_mode, std::nullopt);

  // An agent that cannot be resolved is still sent to, under a random id, and fails with the
  // handle's own text.
  auto unknown = run_coordinate_task(task_for(kernel, "nobody"));
  EXPECT_EQ(unknown.outcome, SubAgentOutcome(SubAgentFailed{"Agent not found: nobody"}));
  const auto stand_in = kernel->messages().at(2).context->call_chain.at(1);
  EXPECT_NE(stand_in, kHelper);
  EXPECT_NE(stand_in, base::Uuid{});
}

TEST(SubAgentCallsTest, CoordinationTaskTimesOutAndLeavesNoMissionRow) {
  auto kernel = std::make_shared<AgentsKernel>();
  const std::string helper_id = base::to_string(kHelper);

  // The mission row stands while the task runs and is gone afterwards.
  auto booked = task_for(kernel, helper_id);
  booked.mission_id = " m-7 ";
  booked.feature_id = "f-1";
  run_coordinate_task(booked);
  EXPECT_EQ(kernel->messages().at(0).mission,
            (std::pair<std::string, std::optional<std::string>>{" m-7 ", "f-1"}));
  EXPECT_EQ(mission_attribution_for(helper_id), std::nullopt);

  auto blank = task_for(kernel, helper_id);
  blank.mission_id = "   ";
  run_coordinate_task(blank);
  EXPECT_EQ(kernel->messages().at(1).mission, std::nullopt);

  // An agent slower than the limit: the task ends at the limit, the row is gone.
  kernel->delay = std::chrono::milliseconds(2500);
  auto slow = task_for(kernel, helper_id);
  slow.mission_id = "m-8";
  slow.time_limit_secs = 1;
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = run_coordinate_task(slow);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(timed_out.outcome, SubAgentOutcome(SubAgentTimedOut{}));
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(mission_attribution_for(helper_id), std::nullopt);
  // The abandoned send was told to stop.
  for (int i = 0; i < 100 && !kernel->abandoned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(kernel->abandoned);
  EXPECT_EQ(coordinate_task_timed_out_text(timed_out.label, slow.time_limit_secs),
            "Task t1 timed out after 1s");

  // The tool call's stop request ends a task as its limit would.
  kernel->abandoned = false;
  std::stop_source tool_stop;
  auto stopped = task_for(kernel, helper_id);
  stopped.stop = tool_stop.get_token();
  std::jthread stopper([&tool_stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tool_stop.request_stop();
  });
  const auto stop_started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_coordinate_task(stopped).outcome, SubAgentOutcome(SubAgentTimedOut{}));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::milliseconds(1500));
  for (int i = 0; i < 100 && !kernel->abandoned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(kernel->abandoned);

  // A limit of 0 has passed before anything is sent.
  auto zero = task_for(kernel, helper_id);
  zero.time_limit_secs = 0;
  const auto before = kernel->messages().size();
  EXPECT_EQ(run_coordinate_task(zero).outcome, SubAgentOutcome(SubAgentTimedOut{}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kernel->messages().size(), before);
  EXPECT_EQ(coordinate_task_failed_text("t2", "Send failed: boom"),
            "Task t2 failed: Send failed: boom");
}

TEST(SubAgentCallsTest, CoordinationTimeLimitComesFromTheToolInput) {
  const std::vector<std::pair<nlohmann::json, std::uint64_t>> cases{
      {nlohmann::json::object(), 300},    {{{"timeout_per_task", 1}}, 1},
      {{{"timeout_per_task", 0}}, 0},     {{{"timeout_per_task", -5}}, 300},
      {{{"timeout_per_task", 2.5}}, 300}, {{{"timeout_per_task", "60"}}, 300},
      {nlohmann::json::array(), 300},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(coordinate_task_time_limit(input), expected) << input.dump();
  }
}

TEST(SubAgentCallsTest, MapWaveKeepsItemsInCreationOrderWhenOneFails) {
  auto kernel = std::make_shared<AgentsKernel>();
  // The first item answers last; the failing one does not stop the others.
  kernel->delay_for_message["Summarise: alpha"] = std::chrono::milliseconds(300);
  const std::vector<std::string> items{"alpha", "fail here", "alpha", "gamma"};
  auto parent = new_root_orchestration_context(kCaller, {types::OrchestrationPattern::AdHoc{}});
  std::vector<std::function<SubAgentResult()>> workers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    MapItemCall call;
    call.agent = "helper";
    call.item = items[i];
    call.prompt = map_item_prompt("Summarise: {{item}}", items[i]);
    call.kernel = kernel;
    if (i != 3) {  // the last item goes without a context
      call.context = child_orchestration_context(parent, kHelper);
      call.context->pattern.value = types::OrchestrationPattern::MapReduce{"job", {}, i};
    }
    workers.push_back([call] { return run_map_item(call); });
  }
  const auto results = run_sub_agent_wave(std::move(workers));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].label, "alpha");
  EXPECT_EQ(results[0].outcome, SubAgentOutcome(SubAgentReplied{"re: Summarise: alpha"}));
  EXPECT_EQ(results[1].label, "fail here");
  EXPECT_EQ(results[1].outcome, SubAgentOutcome(SubAgentFailed{"Send failed: boom"}));
  EXPECT_EQ(results[2].label, "alpha");
  EXPECT_EQ(results[3].outcome, SubAgentOutcome(SubAgentReplied{"re: Summarise: gamma"}));
  // Every item but the last carried its context.
  const auto sent = kernel->messages();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& message : sent) {
    EXPECT_EQ(message.context.has_value(), message.message != "Summarise: gamma");
  }
}

TEST(SubAgentCallsTest, MapPromptReplacesEveryPlaceholder) {
  EXPECT_EQ(map_item_prompt("{{item}} and {{item}}{{item", "x"), "x and x{{item");
  EXPECT_EQ(map_item_prompt("no placeholder", "x"), "no placeholder");
}

}  // namespace
}  // namespace velmiros::runtime
