// Sub-agent calls through a booted kernel whose provider is played by the fake provider server:
// a coordination call made from one agent's turn runs a turn of another agent that carries the
// coordination context, its model usage is booked with the task's mission, and its reply goes
// back into the first turn.
#include "velmiros/runtime/orchestration/sub_agent_calls.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "fake_provider_kernel.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/orchestration/mission_attribution.hpp"
#include "velmiros/runtime/orchestration/orchestration_access.hpp"
#include "velmiros/runtime/orchestration/orchestration_trace_json.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::kernel {
namespace {

using test_support::ScriptedReply;

class SubAgentCallsKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home_, server_));
    ASSERT_TRUE(booted) << booted.error().text();
    kernel_ = *booted;
  }

  AgentId spawn(std::string name) {
    types::AgentManifest manifest;
    manifest.name = std::move(name);
    manifest.model.provider = "openai";
    manifest.model.model = "gpt-4o-mini";
    manifest.model.system_prompt = "You are terse.";
    auto id = kernel_->agents().spawn_agent(std::move(manifest));
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  // Plays the coordination tool's handler: one task per call, for the agent the input names.
  void install_coordination_tool() {
    runtime::ToolDispatch dispatch;
    dispatch.execute = [this](const runtime::ToolCall& call,
                              const runtime::ToolCallContext& context) -> runtime::ToolExecution {
      runtime::CoordinateTask task;
      task.parent_context = runtime::current_orchestration_context(context.orchestration_context);
      const auto& first = call.input.at("tasks").at(0);
      task.agent = first.at("agent").get<std::string>();
      task.task_id = "t1";
      task.run_id = "t1";
      task.prompt = first.at("prompt").get<std::string>();
      task.mission_id = "m-7";
      task.feature_id = "t1";
      task.kernel = context.kernel;
      task.caller_id = *base::parse_uuid(context.caller_agent_id);
      task.time_limit_secs = runtime::coordinate_task_time_limit(call.input);
      auto result = runtime::run_coordinate_task(std::move(task));
      outcomes_.push_back(result.outcome);
      if (const auto* replied = std::get_if<runtime::SubAgentReplied>(&result.outcome)) {
        return {replied->reply, false};
      }
      if (const auto* failed = std::get_if<runtime::SubAgentFailed>(&result.outcome)) {
        return {runtime::coordinate_task_failed_text(result.label, failed->error), true};
      }
      return {runtime::coordinate_task_timed_out_text(result.label, 30), true};
    };
    dispatch.time_limit = [](std::string_view) { return std::chrono::milliseconds(60'000); };
    kernel_->set_tool_dispatch(std::make_shared<const runtime::ToolDispatch>(std::move(dispatch)));
  }

  // The tool's input with one task; the played handler runs only that task.
  static nlohmann::json coordinate_input(const std::string& agent, const std::string& prompt,
                                         std::optional<int> timeout = std::nullopt) {
    nlohmann::json input{{"tasks", {{{"id", "t1"}, {"agent", agent}, {"prompt", prompt}}}}};
    if (timeout) input["timeout_per_task"] = *timeout;
    return input;
  }

  std::vector<std::string> usage_rows(const std::string& sql) {
    std::vector<std::string> rows;
    auto db = base::Database::open(home_.path() / "data" / "marlquin.db");
    EXPECT_TRUE(db);
    if (!db) return rows;
    auto statement = db->prepare(sql);
    EXPECT_TRUE(statement);
    while (statement && statement->step().value_or(false)) {
      std::string row;
      for (int i = 0; i < statement->column_count(); ++i) {
        row += (i ? "|" : "") + (statement->column_is_null(i) ? "NULL" : statement->column_text(i));
      }
      rows.push_back(row);
    }
    return rows;
  }

  testing::TestHome home_;
  test_support::FakeProviderServer server_;
  std::shared_ptr<Kernel> kernel_;
  std::vector<runtime::SubAgentOutcome> outcomes_;
};

TEST_F(SubAgentCallsKernelTest, ACoordinationCallFromOneTurnRunsAnotherAgentsTurn) {
  const auto lead = spawn("lead");
  const auto helper = spawn("helper");
  const std::string lead_id = base::to_string(lead);
  const std::string helper_id = base::to_string(helper);
  install_coordination_tool();
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"call_1", "agent_coordinate", coordinate_input(helper_id, "Six times seven?")}}));
  server_.enqueue(ScriptedReply::of_text("forty-two"));
  server_.enqueue(ScriptedReply::of_text("The helper says forty-two."));

  // The lead's turn is itself part of an orchestration; the helper's turn joins its trace.
  const auto root =
      runtime::new_root_orchestration_context(lead, {types::OrchestrationPattern::AdHoc{}});
  MessageRequest request;
  request.message = "Ask the helper.";
  request.orchestration = root;
  auto report = kernel_->dispatch_agent_message(lead, std::move(request));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->result.response, "The helper says forty-two.");

  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0], runtime::SubAgentOutcome(runtime::SubAgentReplied{"forty-two"}));
  ASSERT_EQ(server_.requests().size(), 3u);
  // The helper's turn knew it was coordinated by the lead, one call deep, in the lead's trace.
  const std::string helper_request = server_.requests()[1].body;
  EXPECT_NE(helper_request.find("trace_id=" + root.trace_id), std::string::npos);
  EXPECT_NE(helper_request.find("Six times seven?"), std::string::npos);
  EXPECT_NE(helper_request.find("Your role: Coordinated task \\\"t1\\\" under coordinator " +
                                lead_id + "."),
            std::string::npos)
      << helper_request;
  EXPECT_NE(helper_request.find("Call depth: 1/"), std::string::npos);
  // The reply went back to the lead's model as the tool's result.
  EXPECT_NE(server_.requests()[2].body.find("forty-two"), std::string::npos);

  // The helper's usage was booked with the mission; the row is gone once the task ended.
  EXPECT_EQ(usage_rows("SELECT mission_id, feature_id FROM usage_events WHERE agent_id = '" +
                       helper_id + "'"),
            (std::vector<std::string>{"m-7|t1"}));
  EXPECT_EQ(usage_rows("SELECT mission_id FROM usage_events WHERE agent_id = '" + lead_id + "'"),
            (std::vector<std::string>{"NULL"}));
  EXPECT_EQ(runtime::mission_attribution_for(helper_id), std::nullopt);
}

TEST_F(SubAgentCallsKernelTest, ACoordinationCallToAnUnknownAgentFailsWithTheKernelsText) {
  const auto lead = spawn("lead");
  install_coordination_tool();
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"call_1", "agent_coordinate", coordinate_input("nobody", "hello?")}}));
  server_.enqueue(ScriptedReply::of_text("Nobody answered."));

  MessageRequest request;
  request.message = "Ask nobody.";
  auto report = kernel_->dispatch_agent_message(lead, std::move(request));
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(outcomes_.size(), 1u);
  const auto* failed = std::get_if<runtime::SubAgentFailed>(&outcomes_[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.find("nobody"), std::string::npos) << failed->error;
  // The lead's model read the worded failure; no other agent's turn ran.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("Task t1 failed: "), std::string::npos);
}

// A task for the calling agent itself waits behind the caller's own turn; when its limit passes
// the waiting message leaves the agent's queue, so no late turn runs after the caller's.
TEST_F(SubAgentCallsKernelTest, AnAbandonedCallNeverRunsItsTurnLater) {
  const auto lead = spawn("lead");
  const std::string lead_id = base::to_string(lead);
  install_coordination_tool();
  server_.enqueue(ScriptedReply::of_tool_calls(
      {{"call_1", "agent_coordinate", coordinate_input(lead_id, "Talk to yourself.", 1)}}));
  server_.enqueue(ScriptedReply::of_text("That took too long."));
  server_.enqueue(ScriptedReply::of_text("a late turn that must not run"));

  MessageRequest request;
  request.message = "Ask yourself.";
  auto report = kernel_->dispatch_agent_message(lead, std::move(request));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->result.response, "That took too long.");
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0], runtime::SubAgentOutcome(runtime::SubAgentTimedOut{}));

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server_.requests().size(), 2u);
}

// A turn of an adaptive workflow step offers only the allowed tools the agent's selection gave
// it; a plain message to the same agent gets the whole selection.
TEST_F(SubAgentCallsKernelTest, AnAdaptiveStepTurnOffersOnlyItsAllowedTools) {
  const auto worker = spawn("worker");
  server_.enqueue(ScriptedReply::of_text("step done"));
  server_.enqueue(ScriptedReply::of_text("plain done"));

  MessageRequest step;
  step.message = "Run the step.";
  step.adaptive_step = types::StepMode::Adaptive{
      .tool_allowlist = std::vector<std::string>{"agent_send", "file_read"},
      .allow_subagents = false};
  ASSERT_TRUE(kernel_->dispatch_agent_message(worker, std::move(step)));
  MessageRequest plain;
  plain.message = "Just talk.";
  ASSERT_TRUE(kernel_->dispatch_agent_message(worker, std::move(plain)));

  ASSERT_EQ(server_.requests().size(), 2u);
  const auto offered = [](const std::string& body) {
    std::vector<std::string> names;
    for (const auto& tool : nlohmann::json::parse(body).value("tools", nlohmann::json::array())) {
      names.push_back(tool.at("function").at("name").get<std::string>());
    }
    return names;
  };
  EXPECT_EQ(offered(server_.requests()[0].body), (std::vector<std::string>{"file_read"}));
  const auto all = offered(server_.requests()[1].body);
  EXPECT_GT(all.size(), 1u);
  EXPECT_NE(std::find(all.begin(), all.end(), "memory_store"), all.end());
}

// The delegation record a tool writes reaches the kernel's trace store in the tools' form.
TEST_F(SubAgentCallsKernelTest, ATraceEntryRecordedThroughTheHandleIsStored) {
  const auto lead = spawn("lead");
  const auto helper = spawn("helper");
  auto handle = kernel_->agents().handle_for(lead);
  handle->record_orchestration_trace(runtime::orchestration_trace_entry(
      "trace-1", lead, lead, std::nullopt, {runtime::TraceEventType::AgentDelegated{helper, "sum"}},
      std::chrono::system_clock::now(), nlohmann::json::object()));
  const auto traces = kernel_->agents().orchestration_trace_snapshot();
  ASSERT_EQ(traces.size(), 1u);
  const auto json = runtime::serialize_orchestration_trace_entry(traces[0]);
  EXPECT_EQ(json.at("trace_id"), "trace-1");
  EXPECT_EQ(json.at("event_type").dump(), "{\"target_agent\":\"" + base::to_string(helper) +
                                              "\",\"task\":\"sum\",\"type\":\"agent_delegated\"}");
  EXPECT_TRUE(json.at("parent_agent_id").is_null());
}

}  // namespace
}  // namespace velmiros::kernel
