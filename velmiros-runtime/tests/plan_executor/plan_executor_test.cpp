// Running deterministic plans: steps through the real tool dispatcher in a temporary
// workspace (one of them failing), dependency order and limits, the stream a chat view sees,
// local patches answered by the fake inference server, reasoning steps through the native
// driver, and the data functions between steps.
#include "velmiros/runtime/plan_executor/plan_executor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "unavailable_kernel_handle.hpp"
#include "velmiros/runtime/drivers/native_infer_driver.hpp"
#include "velmiros/test_support/fake_infer_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeInferServer;
using test_support::InferReply;

PlanStep step(std::string id, std::string tool, nlohmann::json args,
              std::vector<std::string> depends_on = {}) {
  PlanStep out;
  out.id = std::move(id);
  out.tool = std::move(tool);
  out.args = std::move(args);
  out.depends_on = std::move(depends_on);
  return out;
}

// The stream as one line per event: "use <id> <tool>", "result <id> <error?> <text>".
std::string stream_of(StreamEventReceiver& receiver) {
  // Reading does not wait, so this is meant for after the run, when the events are already in the
  // channel. It empties the channel, and events of other kinds are dropped.
  std::string out;
  while (auto event = receiver.try_recv()) {
    if (auto* start = std::get_if<stream_events::ToolUseStart>(&*event)) {
      out += "use " + start->id + " " + start->name + "\n";
    } else if (auto* result = std::get_if<stream_events::ToolResultReady>(&*event)) {
      out +=
          "result " + result->id + (result->is_error ? " error " : " ok ") + result->content + "\n";
    }
  }
  return out;
}

// A kernel that keeps the reasons of the plan fallbacks traced to it.
class FallbackRecordingKernel final : public testing::UnavailableKernelHandle {
 public:
  // The lock lets traces arrive from another thread while the test reads the reasons. Traces of
  // other types are ignored.
  void record_orchestration_trace(types::OrchestrationTraceEntry entry) override {
    std::lock_guard lock(mutex_);
    if (entry.event_type.value("type", "") == "plan_fallback") {
      reasons_.push_back(entry.event_type.value("reason", ""));
    }
  }
  // Returns a copy made under the lock, so the caller can read it while further traces come in.
  std::vector<std::string> reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reasons_;
};

class PlanExecutorTest : public ::testing::Test {
 protected:
  // The text of name.txt is itself a file name, so one step's output can serve as the next step's
  // path. Every test runs its steps through the real dispatcher, limited to this temporary
  // workspace as its root.
  PlanExecutorTest() {
    std::ofstream(workspace_.path() / "name.txt") << "done.txt";
    std::ofstream(workspace_.path() / "done.txt") << "done";
    PlanToolRunner runner;
    runner.context.caller_agent_id = "agent-1";
    runner.context.tools.workspace_root = workspace_.path();
    runner.context.grants = std::make_shared<ToolGrantStore>();
    inputs_.tool_runner = dispatcher_step_runner(std::move(runner));
    inputs_.model = "veskcode";
    inputs_.snapshot.agent_id = "agent-1";
  }

  // Steps that do not depend on each other may finish in either order, so tests compare sorted
  // ids.
  std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::ranges::sort(ids);
    return ids;
  }

  // Declared before the inputs, so the directory is removed after the runner that uses its path is
  // gone.
  test_support::TestDir workspace_;
  PlanRunInputs inputs_;
};

TEST_F(PlanExecutorTest, StepsRunThroughTheDispatcherAndAFailedOptionalStepIsSkipped) {
  PlanStep missing = step("s3", "file_read", {{"path", "missing.txt"}});
  missing.optional = true;
  // The list puts s2 before s1 on purpose: the dependency sets the order, not the position. The
  // template becomes "done.txt", the text s1 reads, so s2 reads "done". Step s4 waits for s3,
  // which fails.
  inputs_.plan.steps = {step("s2", "file_read", {{"path", "${outputs.s1.output}"}}, {"s1"}),
                        step("s1", "file_read", {{"path", "name.txt"}}), missing,
                        step("s4", "file_read", {{"path", "done.txt"}}, {"s3"})};
  auto channel = StreamChannel::make(64);
  PlanTraceReporter context;
  context.events = channel.sender;
  // The inputs hold a plain pointer to this local reporter, so no run may use them after the test
  // body ends.
  inputs_.context = &context;

  auto outcome = execute_deterministic_plan(inputs_);
  ASSERT_TRUE(outcome) << outcome.error().text();
  // Step s4 is in neither list: it did not complete, and a step left out because its dependency
  // failed is not reported as skipped.
  EXPECT_EQ(sorted(outcome->completed_steps), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(outcome->skipped_steps, std::vector<std::string>{"s3"});
  // The tool's plain text is wrapped in an object under "output", which is why templates ask for
  // outputs.s1.output.
  EXPECT_EQ(outcome->outputs.at("s2"), (nlohmann::json{{"output", "done"}}));
  EXPECT_FALSE(outcome->fell_back_to_legacy);
  const std::string stream = stream_of(channel.receiver);
  // Call ids are counted in the order the calls start. The failed optional step is shown as ok
  // with an "optional:" note, so a chat view does not present it as an error.
  EXPECT_TRUE(
      stream.starts_with("use ptool_0 file_read\nresult ptool_0 ok {\"output\":\"done.txt\"}\n"
                         "use ptool_1 file_read\nresult ptool_1 ok {\"output\":\"done\"}\n"
                         "use ptool_2 file_read\nresult ptool_2 ok optional: deterministic: "))
      << stream;
  // The total covers the whole plan, including s4, which did not run.
  EXPECT_EQ(context.step_total, 4u);
}

TEST_F(PlanExecutorTest, AFullStreamNeitherHoldsTheRunNorLosesItsEvents) {
  inputs_.plan.steps = {step("s1", "file_read", {{"path", "done.txt"}}),
                        step("s2", "file_read", {{"path", "name.txt"}}, {"s1"})};
  // Room for one event and nobody reading while the plan runs.
  auto channel = StreamChannel::make(1);
  PlanTraceReporter context;
  context.events = channel.sender;
  inputs_.context = &context;

  auto outcome = execute_deterministic_plan(inputs_);
  ASSERT_TRUE(outcome) << outcome.error().text();
  // Two steps: a phase line when each starts and ends, its call's start, end and result.
  std::vector<std::string> uses;
  // Five events for each of two steps make 10. The loop counts them instead of stopping at an
  // empty channel, because the rest can arrive only as reading frees the single place.
  std::size_t events = 0;
  while (events < 10) {
    // The wait has a limit, so a lost event fails the test instead of hanging it.
    auto event = channel.receiver.recv(std::chrono::seconds(20));
    ASSERT_TRUE(event) << "only " << events << " events arrived";
    ++events;
    if (auto* start = std::get_if<stream_events::ToolUseStart>(&*event)) uses.push_back(start->id);
  }
  std::ranges::sort(uses);
  EXPECT_EQ(uses, (std::vector<std::string>{"ptool_0", "ptool_1"}));
}

TEST_F(PlanExecutorTest, ARequiredFailureEndsTheRunByItsPolicy) {
  // The file does not exist, so the retry fails like the first try and the run has to end with an
  // error.
  PlanStep retried = step("s2", "file_read", {{"path", "missing.txt"}}, {"s1"});
  retried.on_error = OnErrorPolicy::RetryOnce;
  inputs_.plan.steps = {step("s1", "file_read", {{"path", "done.txt"}}), retried,
                        step("s3", "file_read", {{"path", "done.txt"}}, {"s2"})};
  auto channel = StreamChannel::make(64);
  PlanTraceReporter context;
  context.events = channel.sender;
  inputs_.context = &context;

  auto outcome = execute_deterministic_plan(inputs_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, PlanExecutorError::Kind::StepFailed);
  EXPECT_TRUE(outcome.error().text().starts_with("step s2: Deterministic(\"Error: "))
      << outcome.error().text();
  // Two announced calls for the retried step, each with its own id.
  const std::string stream = stream_of(channel.receiver);
  // Step s1 took ptool_0, so the two tries are ptool_1 and ptool_2. That no ptool_3 appears shows
  // that s3 was not started after the failure.
  EXPECT_NE(stream.find("use ptool_1 file_read\nresult ptool_1 error"), std::string::npos);
  EXPECT_NE(stream.find("use ptool_2 file_read\nresult ptool_2 error"), std::string::npos);
  EXPECT_EQ(stream.find("ptool_3"), std::string::npos);

  struct Case {
    std::uint32_t max_steps;
    std::size_t plan_steps;
    std::string outcome;
  };
  // A limit of 0 acts as 1: one step passes and two are refused. A plan exactly at its limit is
  // allowed.
  const Case limits[] = {{2, 2, "ok"},
                         {2, 3, "max plan steps exceeded"},
                         {0, 1, "ok"},
                         {0, 2, "max plan steps exceeded"}};
  // The copy keeps the tool runner but drops the reporter, so these runs send no events to the
  // channel above.
  PlanRunInputs limited = inputs_;
  limited.context = nullptr;
  for (const auto& c : limits) {
    limited.caps.max_steps = c.max_steps;
    limited.plan.steps.clear();
    for (std::size_t i = 0; i < c.plan_steps; ++i) {
      limited.plan.steps.push_back(
          step("p" + std::to_string(i), "file_read", {{"path", "done.txt"}}));
    }
    auto run = execute_deterministic_plan(limited);
    EXPECT_EQ(run ? "ok" : run.error().text(), c.outcome) << c.max_steps << "/" << c.plan_steps;
  }
}

TEST_F(PlanExecutorTest, LocalPatchesAskTheInferenceServerForARepairedStep) {
  FakeInferServer server;
  inputs_.infer_client = native_infer_client(server.base_url(), std::nullopt);
  PlanStep broken = step("s1", "file_read", {{"path", "missing.txt"}});
  broken.on_error = OnErrorPolicy::LocalPatch;
  inputs_.plan.steps = {broken, step("s2", "file_read", {{"path", "done.txt"}}, {"s1"})};

  // The repaired step has its own id "r", yet its output must be stored under s1; otherwise s2,
  // which depends on s1, could not go on.
  nlohmann::ordered_json repair = InferReply::answer_value(
      R"({"kind":"plan_step_repair","step":{"id":"r","tool":"file_read","args":{"path":"done.txt"}}})");
  // Replies are queued before the run that uses them, and each of the first three runs takes one.
  server.enqueue(InferReply{.body = repair.dump()});
  auto repaired = execute_deterministic_plan(inputs_);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(repaired->outputs.at("s1"), (nlohmann::json{{"output", "done"}}));
  EXPECT_EQ(repaired->outputs.size(), 2u);
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["repair_context"]["failed_step_id"], "s1");
  EXPECT_EQ(body["session"]["agent_id"], "agent-1");

  nlohmann::ordered_json invalid = InferReply::answer_value("");
  // The server answers that no valid plan exists. This counts as a successful outcome with the
  // fallback flag set, not as an error.
  invalid["output"]["structured"] = {{"kind", "planner_invalid_plan"}};
  server.enqueue(InferReply{.body = invalid.dump()});
  auto fell_back = execute_deterministic_plan(inputs_);
  ASSERT_TRUE(fell_back);
  EXPECT_TRUE(fell_back->fell_back_to_legacy);

  auto kernel = std::make_shared<FallbackRecordingKernel>();
  PlanTraceReporter traced;
  traced.kernel = kernel;
  inputs_.context = &traced;
  // The repair must be bare JSON. A code fence around it makes it unreadable, which ends the run
  // with an error and also leaves a fallback trace.
  server.enqueue(InferReply::answer("```json\n{}\n```"));
  auto unreadable = execute_deterministic_plan(inputs_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, PlanExecutorError::Kind::InferRepairFailed);
  ASSERT_EQ(kernel->reasons().size(), 1u);
  EXPECT_TRUE(kernel->reasons()[0].starts_with("parse_repair_step: ")) << kernel->reasons()[0];
  inputs_.context = nullptr;

  // With no replans allowed the failing step must not reach the server. The final count of 3
  // requests, one for each earlier run, proves it, so a run added above changes that number.
  inputs_.caps.max_replan_calls = 0;
  auto exhausted = execute_deterministic_plan(inputs_);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "replan budget exhausted");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(PlanExecutorTest, ReasoningStepsAnswerThroughTheTurnsDriver) {
  FakeInferServer server;
  // The inputs keep a plain pointer to this driver, so it has to live through all the runs that
  // use it.
  NativeInferDriver driver(native_infer_client(server.base_url(), std::nullopt));
  inputs_.driver = &driver;
  PlanStep think = step("r1", "reason", {{"q", "${outputs.s1.output}"}}, {"s1"});
  think.expected_output_schema = nlohmann::json{{"required", {"answer"}}};
  inputs_.plan.steps = {step("s1", "file_read", {{"path", "done.txt"}}), think};
  // This list is what sends r1 to the driver instead of the tool dispatcher.
  inputs_.plan.reasoning_required_at = {"r1"};

  server.enqueue(InferReply::answer(R"( {"answer":42} )"));
  auto answered = execute_deterministic_plan(inputs_);
  ASSERT_TRUE(answered) << answered.error().text();
  // The parsed reply is itself the step's output; it is not wrapped under "output" as a tool's
  // text is.
  EXPECT_EQ(answered->outputs.at("r1"), (nlohmann::json{{"answer", 42}}));
  auto sent = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with(
      "Reasoning sub-task (scoped). Respond with JSON only matching schema:\n"));
  // The second message is JSON written as a string, so it is parsed a second time. The template
  // was filled in before sending: q holds "done".
  EXPECT_EQ(nlohmann::json::parse(sent["messages"][1]["content"].get<std::string>())["args"],
            (nlohmann::json{{"q", "done"}}));

  struct Case {
    std::string reply;
    std::string error;
  };
  // Unlike blanks, a code fence or words after the JSON are refused. In the second reply the
  // object takes 12 characters and a blank follows, so the "t" of "tail" stands at column 14. The
  // third reply parses but lacks the required field.
  const Case failures[] = {
      {"```json\n{}\n```",
       "step r1: Deterministic(\"reasoning JSON parse failed: expected value at line 1 column "
       "1\")"},
      {"{\"answer\":1} tail",
       "step r1: Deterministic(\"reasoning JSON parse failed: trailing characters at line 1 "
       "column 14\")"},
      {R"({"other":1})",
       "step r1: Deterministic(\"reasoning output schema violation (step r1): missing required "
       "field `answer`\")"},
  };
  // Every run repeats s1 as well, but just r1 asks the server, so one queued reply per run is
  // enough.
  for (const auto& c : failures) {
    server.enqueue(InferReply::answer(c.reply));
    auto failed = execute_deterministic_plan(inputs_);
    ASSERT_FALSE(failed) << c.reply;
    EXPECT_EQ(failed.error().text(), c.error);
  }
  // Without a driver the reasoning step fails with an error of its own, and the missing pointer is
  // not followed.
  inputs_.driver = nullptr;
  auto no_driver = execute_deterministic_plan(inputs_);
  ASSERT_FALSE(no_driver);
  EXPECT_EQ(no_driver.error().text(),
            "step r1: Deterministic(\"reasoning step but no LLM driver\")");
}

TEST(PlanStepData, TemplatesPreviewsAndRepairAnswers) {
  const PlanOutputs outputs = {{"a", nlohmann::json{{"b", {1, 2}}}}};
  struct Case {
    nlohmann::json args;
    std::string expected;  // the resolved value's JSON or the error
  };
  // A template must fill the whole string, apart from blanks around it; inside other text or
  // without its closing brace it stays as it is. It needs a step and a field, so outputs.a alone
  // is invalid, and a list has no numbered fields, so a.b.0 is not found. One bad template deep
  // inside an object or list fails the whole value.
  const Case cases[] = {
      {"${outputs.a.b}", "[1,2]"},
      {"  ${outputs.a.b} ", "[1,2]"},
      {"  ${outputs.a.b", "\"  ${outputs.a.b\""},
      {"x ${outputs.a.b}", "\"x ${outputs.a.b}\""},
      {"${outputs.a}", "invalid outputs template"},
      {"${outputs.z.b}", "unknown step id in template: z"},
      {"${outputs.a.c}", "path not found in step output: a.c"},
      {"${outputs.a.b.0}", "path not found in step output: a.b.0"},
      {nlohmann::json{{"x", "${outputs.a.b}"}, {"n", 3}, {"l", {"${outputs.a}"}}},
       "invalid outputs template"},
  };
  for (const auto& c : cases) {
    auto resolved = fill_outputs_template(c.args, outputs);
    EXPECT_EQ(resolved ? resolved->dump() : resolved.error().text, c.expected) << c.args.dump();
  }

  // The preview is JSON text, so the quotes count: 510 + 2 = 512 still fits. With 600 letters the
  // first 512 characters stay, the opening quote and 511 letters, followed by an ellipsis in place
  // of the rest.
  EXPECT_EQ(plan_output_preview(std::string(510, 'x')).size(), 512u);
  const std::string cut = plan_output_preview(std::string(600, 'x'));
  EXPECT_EQ(cut, "\"" + std::string(511, 'x') + "\u2026");

  // The quick check passes over the number; the schema itself is then refused, not a crash.
  EXPECT_EQ(check_output_schema(nlohmann::json{{"x", nullptr}}, {{"required", {"x", 5}}}),
            "invalid schema: JSON value is not a string.");
  // A value returned here means a violation. Its wording is not compared, just that there is one.
  EXPECT_EQ(
      check_output_schema(nlohmann::json{{"x", 1}}, {{"properties", {{"x", {{"type", "string"}}}}}})
          .has_value(),
      true);
  EXPECT_EQ(check_output_schema(nlohmann::json::array(), {{"required", {"x"}}}),
            "expected JSON object");

  struct Repair {
    std::string text;
    std::string expected;
  };
  const Repair repairs[] = {
      {R"({"kind":"plan_step_repair"})", "missing step"},
      {R"({"kind":"other","step":{}})", "expected kind plan_step_repair"},
      {R"({"kind":"plan_step_repair","step":{"id":"r"}})", "missing field `tool`"},
      {R"( {"kind":"plan_step_repair","step":{"id":"r","tool":"t"}} )", "ok"},
      {"\n  {\"kind\":", "EOF while parsing a value at line 1 column 8"},
      {"\n\n{\"kind\" \"plan_step_repair\"}\n", "expected `:` at line 1 column 9"},
  };
  for (const auto& r : repairs) {
    auto step = parse_plan_step_repair(r.text);
    EXPECT_EQ(step ? "ok" : step.error().text, r.expected) << r.text;
  }
  EXPECT_EQ(plan_status_line(1, 0, "file_read", "running"),
            "Step 1/1 \u2014 file_read \u00b7 running");
}

}  // namespace
}  // namespace velmiros::runtime
