// The workflow runner against scripted agents: every mode, a failing step under each error
// mode, aggregation, retention, the definition's JSON form, and a run by id through a booted
// kernel that ends in its run-finished event.
#include "velmiros/kernel/workflows/workflow_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <variant>

#include "fake_provider_kernel.hpp"
#include "kernel_test_support.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/triggers/trigger_service.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::kernel {
namespace {

using M = types::StepMode;
using nlohmann::json;

// Agents named by their replies: "echo" answers "<name>:<message>", "fail" fails, "slow" takes
// two seconds, "flaky" fails its first call; "judge" answers "2.".
class ScriptedAgents {
 public:
  // Clearing the vector joins the threads here, in the destructor's body. The maps the sender uses
  // are declared after `threads_`, so they would be destroyed before the vector's own destructor
  // joined, and a late task would touch dead members.
  ~ScriptedAgents() {
    std::lock_guard lock(mutex_);
    threads_.clear();
  }
  // Gives each task a thread of its own and keeps the handle, so that the destructor can join it.
  // The task takes no stop token, so the stop that a jthread requests before joining does not
  // reach it; the join waits for the task to return.
  TaskRunner runner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(task));
    };
  }
  // Turns a step's agent into an id and a name. An agent given by id uses that id as its name, so
  // both forms reach the same scripted behaviour. It fills `names_`, which the sender reads, so a
  // step must be resolved before it is sent.
  StepResolver resolver() {
    return [this](const StepAgent& agent) -> std::optional<std::pair<base::Uuid, std::string>> {
      const std::string name = std::holds_alternative<StepAgent::ByName>(agent.value)
                                   ? std::get<StepAgent::ByName>(agent.value).name
                                   : std::get<StepAgent::ById>(agent.value).id;
      if (name == "ghost") return std::nullopt;
      std::lock_guard lock(mutex_);
      // A fresh id is made on each call but kept only for a name not seen before. "flaky"
      // therefore keeps one id through a run, however often it is resolved.
      auto [it, added] = ids_.try_emplace(name, base::new_uuid_v4());
      names_[it->second] = name;
      return std::make_pair(it->second, name);
    };
  }
  // The callback that stands in for a model turn. It notes the call under the lock, then picks the
  // reply by the agent's name. It captures `this`, so the agents must outlive the engine that
  // calls it.
  StepSender sender() {
    return [this](const base::Uuid& agent, const std::string& message, const WorkflowStep&,
                  std::size_t, std::stop_token stop) -> std::expected<StepReply, WorkflowError> {
      std::string name;
      int call = 0;
      {
        // The lock covers the bookkeeping alone. Held through the wait below, a "slow" agent would
        // block the other members of a fan-out for its two seconds.
        std::lock_guard lock(mutex_);
        name = names_[agent];
        // Counted before the reply is chosen, so the first call is number 1. That is the one call
        // "flaky" fails; its retry arrives as call 2 and gets the ordinary echo.
        call = ++calls_[name];
        messages_.push_back(name + "<" + message);
      }
      if (name == "fail")
        return std::unexpected(WorkflowError::of(WorkflowErrorKind::Failed, "boom"));
      if (name == "flaky" && call == 1) {
        return std::unexpected(WorkflowError::of(WorkflowErrorKind::Failed, "hiccup"));
      }
      if (name == "slow") {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is false throughout, so the wait ends only when two seconds have passed or
        // a stop is requested. With the one-second limit set by `step`, the engine's timeout comes
        // first, and the tests expect its text instead of "too late".
        cv.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
        return std::unexpected(WorkflowError::of(WorkflowErrorKind::Failed, "too late"));
      }
      // A sentence around the number, not a bare digit, so the best-of test also goes through the
      // parsing of the evaluator's reply. Candidate 2 is index 1.
      if (name == "judge") return StepReply{"Candidate 2.", 5, 1};
      // The two counts differ so that a swap of input and output tokens would show: the sequential
      // test expects 3 as the input count.
      return StepReply{name + ":" + message, 3, 4};
    };
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
  std::map<std::string, base::Uuid> ids_;
  // The inverse of `ids_`: the sender is handed only an id and needs the name to choose its
  // behaviour.
  std::map<base::Uuid, std::string> names_;
  // Calls per agent name, starting from zero for each `ScriptedAgents`, so one run's count does
  // not leak into the next.
  std::map<std::string, int> calls_;
  std::vector<std::string> messages_;
};

// Builds a step from the few parts a test cares about. The limit of one second is shorter than the
// two seconds of "slow", which is what makes the timeout cases time out. Tests that go through a
// booted kernel raise it to 30 seconds.
WorkflowStep step(std::string name, std::string agent, std::string prompt = "{{input}}",
                  M mode = M{M::Sequential{}}, ErrorMode error = ErrorMode{ErrorMode::Fail{}}) {
  WorkflowStep s;
  s.name = std::move(name);
  s.agent = {StepAgent::ByName{std::move(agent)}};
  s.prompt_template = std::move(prompt);
  s.mode = std::move(mode);
  s.error_mode = std::move(error);
  s.timeout_secs = 1;
  return s;
}

// What the caller was told, next to the engine's own record of the same run. The two are kept
// apart so that tests can check that they agree.
struct Ran {
  std::expected<std::string, WorkflowError> outcome;
  WorkflowRun run;
};

// Runs the steps on a fresh engine with fresh agents, so no call count or stored run carries over
// between cases. The agents are declared first and so destroyed last, because the engine holds
// callbacks that point into them.
Ran run(std::vector<WorkflowStep> steps, std::string input = "in") {
  ScriptedAgents agents;
  WorkflowEngine engine(agents.runner());
  Workflow w{base::new_uuid_v4(), "w", "", std::move(steps), std::chrono::system_clock::now()};
  engine.register_workflow(w);
  // The 10 is the number of finished runs to keep, far above the single run made here, so the
  // record is still there to be read after the run.
  auto id = *engine.create_run(w.id, std::move(input), 10, std::nullopt);
  auto outcome = engine.run_workflow(id, agents.resolver(), agents.sender());
  // The record is copied out by value, because the engine that holds it is gone once this function
  // returns.
  return {outcome, *engine.get_run(id)};
}

// Takes each mode through its normal path and checks both the final output and what was recorded.
// In the first run the input "in" becomes "echo:first in", which is the second step's {{input}}
// and gives "echo:then echo:first in".
TEST(WorkflowRunner, ModesPassTheirOutputsOn) {
  auto seq = run({step("a", "echo", "first {{input}}"), step("b", "echo", "then {{input}}")});
  ASSERT_TRUE(seq.outcome) << seq.outcome.error().text();
  EXPECT_EQ(*seq.outcome, "echo:then echo:first in");
  EXPECT_EQ(seq.run.state, WorkflowRunState::Completed);
  EXPECT_EQ(seq.run.step_results.size(), 2u);
  EXPECT_EQ(seq.run.step_results[1].input_tokens, 3u);

  // Conditional: runs when the input holds the condition in any case, else passes it on.
  auto cond = run({step("c", "echo", "{{input}}", M{M::Conditional{"URGENT"}}),
                   step("d", "echo", "{{input}}", M{M::Conditional{"never"}})},
                  "urgent note");
  // The first condition matches "urgent note" despite its capitals. The second word, "never", is
  // not in "echo:urgent note", so that step passes its input on and leaves no record, hence the
  // single result below.
  EXPECT_EQ(*cond.outcome, "echo:urgent note");
  EXPECT_EQ(cond.run.step_results.size(), 1u);

  // Fan-out members see the same input; collect joins their outputs.
  auto fan = run({step("x", "echo", "x {{input}}", M{M::FanOut{}}),
                  step("y", "echo", "y {{input}}", M{M::FanOut{}}),
                  step("all", "echo", "", M{M::Collect{}})});
  // The first step's "in" reaches both members: y answers "echo:y in", not something built on x's
  // reply. The outputs are joined in the order of the steps, with the separator used when no
  // aggregation is set.
  EXPECT_EQ(*fan.outcome, "echo:x in\n\n---\n\necho:y in");
  // The members of one fan-out group must carry the same duration in their records.
  EXPECT_EQ(fan.run.step_results[0].duration_ms, fan.run.step_results[1].duration_ms);

  // Best-of asks the evaluator and takes the candidate it names.
  auto best =
      run({step("x", "echo", "x", M{M::FanOut{}}), step("y", "echo", "y", M{M::FanOut{}}), [] {
             auto s = step("pick", "echo", "", M{M::Collect{}});
             // The judge's "Candidate 2." selects the second output, "echo:y". The evaluator's
             // turn is recorded as well, under the collect step's name with ":best_of" added, and
             // comes last.
             s.collect_aggregation = {AggregationStrategy::BestOf{"judge", "clarity"}};
             return s;
           }()});
  EXPECT_EQ(*best.outcome, "echo:y");
  EXPECT_EQ(best.run.step_results.back().step_name, "pick:best_of");

  // Loop until the reply holds the word, and variables reach later prompts.
  auto loop =
      run({[] {
             // The first pass gives "echo:again in", which holds the phrase only once. The second
             // gives "echo:again echo:again in", which matches without regard to case, so the loop
             // stops before its third pass.
             auto s = step("l", "echo", "again {{input}}", M{M::Loop{3, "ECHO:AGAIN ECHO:AGAIN"}});
             // Stores the loop's final output under a name. The next step's prompt mentions only
             // {{looped}} and not {{input}}, so the expected text can come only through the
             // variable.
             s.output_var = "looped";
             return s;
           }(),
           step("z", "echo", "[{{looped}}]")});
  ASSERT_TRUE(loop.outcome);
  EXPECT_EQ(loop.run.step_results[0].step_name, "l (iter 1)");
  EXPECT_EQ(loop.run.step_results.size(), 3u);  // two iterations, then z
  EXPECT_EQ(*loop.outcome, "echo:[echo:again echo:again in]");

  // With no steps the run still succeeds, and its input is its output.
  auto empty = run({}, "as is");
  EXPECT_EQ(*empty.outcome, "as is");
}

// A table of failing runs: each row gives the steps, the expected output or error text, whether
// the run succeeds, and how many results it records. Each row is checked against both the returned
// outcome and the stored record.
TEST(WorkflowRunner, AFailingStepUnderEachErrorMode) {
  struct Case {
    std::vector<WorkflowStep> steps;
    std::string result;  // the output, or the error
    bool ok;
    // Steps that gave a reply are counted; failed, timed-out and skipped ones are not. In the
    // fan-out row x, y, z only x counts: y fails, and z's good reply is not recorded because it
    // stands after the failed member.
    std::size_t recorded;
  };
  using E = ErrorMode;
  // Skip hands the step's input on unchanged: after "a" has answered "echo:in", a skipped "b"
  // leaves that as the output. Retry counts the calls after the first, so Retry{1} is enough for
  // "flaky" and Retry{0} makes one call, yet still words its error as a retry failure.
  const std::
      vector<Case>
          cases =
              {
                  {{step("a", "echo"), step("b", "fail")}, "Step 'b' failed: boom", false, 1},
                  {{step("a", "echo"),
                    step("b", "fail", "{{input}}", M{M::Sequential{}}, E{E::Skip{}})},
                   "echo:in",
                   true,
                   1},
                  {{step("b", "slow", "{{input}}", M{M::Sequential{}}, E{E::Skip{}})},
                   "in",
                   true,
                   0},
                  {{step("b", "slow")}, "Step 'b' timed out after 1s", false, 0},
                  {{step("b", "flaky", "{{input}}", M{M::Sequential{}}, E{E::Retry{1}})},
                   "flaky:in",
                   true,
                   1},
                  {{step("b", "fail", "{{input}}", M{M::Sequential{}}, E{E::Retry{2}})},
                   "Step 'b' failed after 2 retries: boom",
                   false,
                   0},
                  {{step("b", "slow", "{{input}}", M{M::Sequential{}}, E{E::Retry{0}})},
                   "Step 'b' failed after 0 retries: timed out after 1s",
                   false,
                   0},
                  {{step("b", "ghost")}, "Agent not found for step 'b'", false, 0},
                  // Adaptive and conditional steps follow the same error modes.
                  {{step("b", "fail", "{{input}}",
                         M{M::Adaptive{4, std::nullopt, false, std::nullopt}})},
                   "Step 'b' failed: boom",
                   false,
                   0},
                  {{step("b", "fail", "{{input}}", M{M::Conditional{""}}, E{E::Skip{}})},
                   "in",
                   true,
                   0},
                  // Fan-out applies no error mode: a skipping member still fails the run.
                  {{step("x", "echo", "x", M{M::FanOut{}}),
                    step("y", "fail", "y", M{M::FanOut{}}, E{E::Skip{}}),
                    step("z", "echo", "z", M{M::FanOut{}})},
                   "FanOut step 'y' failed: boom",
                   false,
                   1},
                  {{step("y", "slow", "y", M{M::FanOut{}})},
                   "FanOut step 'y' timed out after 1s",
                   false,
                   0},
                  // A loop iteration that fails ends the run; one that is skipped ends the loop.
                  {{step("l", "fail", "{{input}}", M{M::Loop{3, "x"}})},
                   "Step 'l' failed: boom",
                   false,
                   0},
                  {{step("l", "fail", "{{input}}", M{M::Loop{3, "x"}}, E{E::Skip{}})},
                   "in",
                   true,
                   0},
                  // A collect step whose aggregating agent fails, or is skipped.
                  {{step("x", "echo", "x", M{M::FanOut{}}), step("y", "echo", "y", M{M::FanOut{}}),
                    [] {
                      // The aggregating agent runs as a step of its own, so its failure names
                      // 'sum→aggregate' and not 'sum'. The two members had already answered, so
                      // two results stay recorded.
                      auto s = step("sum", "echo", "", M{M::Collect{}});
                      s.collect_aggregation = {AggregationStrategy::Summarize{"fail", 100}};
                      return s;
                    }()},
                   "Step 'sum→aggregate' failed: boom",
                   false,
                   2},
                  {{step("x", "echo", "x", M{M::FanOut{}}), step("y", "echo", "y", M{M::FanOut{}}),
                    [] {
                      // Skip cannot rescue a collect step whose aggregator fails: there is no
                      // joined output to pass on, so the run ends with an error although the
                      // step's mode is Skip.
                      auto s = step("sum", "echo", "", M{M::Collect{}}, E{E::Skip{}});
                      s.collect_aggregation = {AggregationStrategy::Custom{"fail", "{{outputs}}"}};
                      return s;
                    }()},
                   "Collect Custom step 'sum' was skipped",
                   false,
                   2},
              };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    // The index in the trace is the only thing that tells which row failed, as the rows carry no
    // names.
    SCOPED_TRACE("case " + std::to_string(n));
    const auto& c = cases[n];
    auto ran = run(c.steps);
    EXPECT_EQ(ran.outcome.has_value(), c.ok);
    EXPECT_EQ(ran.outcome ? *ran.outcome : ran.outcome.error().text(), c.result);
    EXPECT_EQ(ran.run.state, c.ok ? WorkflowRunState::Completed : WorkflowRunState::Failed);
    // The stored error must be the same text as the returned one. It is compared only for failed
    // runs, where the expected result is an error.
    if (!c.ok) {
      EXPECT_EQ(ran.run.error, c.result);
    }
    EXPECT_EQ(ran.run.step_results.size(), c.recorded);
  }
  // The runner is told why the run ended by kind, not only by text.
  EXPECT_EQ(run({step("b", "ghost")}).outcome.error().kind, WorkflowErrorKind::NotFound);
  // A timeout has a kind of its own, apart from the plain failure below, so a caller can tell the
  // two without reading the message.
  EXPECT_EQ(run({step("b", "slow")}).outcome.error().kind, WorkflowErrorKind::TimedOut);
  EXPECT_EQ(run({step("b", "fail")}).outcome.error().kind, WorkflowErrorKind::Failed);
}

// Tests the pure helpers directly, without an engine: joining outputs, reading an evaluator's
// choice, filling in variables and numbering candidates.
TEST(WorkflowHelpers, AggregationChoiceAndVariables) {
  using A = AggregationStrategy;
  EXPECT_EQ(apply_aggregation({A::JsonArray{}}, {"a", "b"}), "[\"a\",\"b\"]");
  // Votes are compared after trimming, so " yes" and "yes " count as one answer with two votes of
  // three, and the trimmed form is returned.
  EXPECT_EQ(apply_aggregation({A::Consensus{0.5f}}, {" yes", "yes ", "no"}), "yes");
  // A threshold of 1.0 asks for both votes. When no answer has enough, the outputs are joined by
  // newlines instead of giving an error.
  EXPECT_EQ(apply_aggregation({A::Consensus{1.0f}}, {"yes", "no"}), "yes\nno");
  EXPECT_EQ(apply_aggregation({A::Concatenate{","}}, {}), "");
  // Best-of needs an evaluator agent to choose, which this helper does not have, so it gives no
  // value even for a single output.
  EXPECT_FALSE(apply_aggregation({A::BestOf{"j", "c"}}, {"a"}));
  // One in each of ten outputs agrees when the share is worked out in 32 bits.
  const std::vector<std::string> ten{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  // As a float, 0.1 is slightly more than a tenth. Multiplied by 10 in 64 bits it comes to just
  // over 1 and would ask for two votes; in 32 bits the product rounds to exactly 1, so one vote is
  // enough.
  EXPECT_EQ(apply_aggregation({A::Consensus{0.1f}}, ten), "a");
  std::vector<std::string> twenty_five(25, "x");
  // Fifteen outputs stay "x" and the other ten all differ. The share 0.6 times 25 comes to just
  // over 15 in 32-bit arithmetic, so fifteen votes fall short and the result is the joined list,
  // which begins "x\nx\n".
  for (std::size_t i = 15; i < 25; ++i) twenty_five[i] = "y" + std::to_string(i);
  EXPECT_EQ(apply_aggregation({A::Consensus{0.6f}}, twenty_five).value().substr(0, 4), "x\nx\n");
  // Replies count candidates from 1 while the chosen index counts from 0, so "(2)" among three
  // candidates gives 1.
  struct Choice {
    std::string_view reply;
    std::size_t candidates;
    std::variant<std::size_t, std::string_view> chosen;  // the index, or the error text
  };
  // The number is the run of digits found in the reply; a sign before it and leading zeros make no
  // difference. The whole run counts, so "10" is out of range and is not taken as a 1. With no
  // candidates at all, the error says so whatever the reply holds.
  const Choice choices[] = {
      {"I pick (2).", 3, 1u},
      {"option3", 3, 2u},
      {"+1", 3, 0u},
      {"-1", 3, 0u},
      {"00000000000000000002", 3, 1u},
      {"0", 3, "could not parse candidate index 1..3 from evaluator reply: \"0\""},
      {"10", 3, "could not parse candidate index 1..3 from evaluator reply: \"10\""},
      {"", 3, "could not parse candidate index 1..3 from evaluator reply: \"\""},
      {"say \"4\"\n", 3,
       "could not parse candidate index 1..3 from evaluator reply: \"say \\\"4\\\"\\n\""},
      {"1", 0, "no candidates for BestOf"},
  };
  for (const auto& c : choices) {
    auto got = parse_best_of_choice(c.reply, c.candidates);
    if (const auto* index = std::get_if<std::size_t>(&c.chosen)) {
      EXPECT_EQ(got, *index) << c.reply;
    } else {
      // The assertion stops the test before `error()` is called on a result that holds a value,
      // which would be undefined behaviour.
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error().text(), std::get<std::string_view>(c.chosen)) << c.reply;
    }
  }
  // A placeholder with no value, here {{b}}, stays in the text as written instead of becoming
  // empty.
  EXPECT_EQ(expand_variables("{{input}} {{a}} {{b}}", "x", {{"a", "1"}}), "x 1 {{b}}");
  // Numbering starts at 1, which matches the one-based numbers that `parse_best_of_choice` reads
  // back.
  EXPECT_EQ(number_candidates({"p", "q"}), "1. p\n\n2. q");
}

TEST(WorkflowDefinitions, JsonFormRoundTripsAndRefusesBadFiles) {
  // One input holds several leniencies at once: an id in capitals, a time with an offset, an
  // unknown "comment" field, an agent with both id and name, an explicit null for `output_var`,
  // and no time limit.
  auto parsed = read_workflow(nlohmann::json::parse(R"({
    "id": "5F0E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B", "name": "w", "description": "",
    "created_at": "2026-01-02T09:30:00+02:00", "comment": {"deep": [1, 2]},
    "steps": [{"name": "s", "agent": {"id": "a", "name": "n"}, "prompt_template": "p",
               "mode": {"loop": {"max_iterations": 2, "until": "ok"}},
               "error_mode": {"retry": {"max_retries": 1}}, "output_var": null}]})"));
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto written = workflow_to_json(*parsed);
  EXPECT_EQ(written["id"], "5f0e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  // 09:30 at an offset of +02:00 is 07:30 in UTC, and that is the form written.
  EXPECT_EQ(written["created_at"], "2026-01-02T07:30:00Z");
  // When an agent has both an id and a name, the id wins and the name is dropped.
  EXPECT_EQ(written["steps"][0]["agent"], (nlohmann::ordered_json{{"id", "a"}}));
  // The input gave no limit, so the default of 120 seconds is filled in on reading and written out
  // explicitly.
  EXPECT_EQ(written["steps"][0]["timeout_secs"], 120);
  EXPECT_EQ(written["steps"][0]["collect_aggregation"], nullptr);
  // Reads the written text back and compares whole definitions, so a field lost or altered on the
  // way out would show even if no line above checks it.
  EXPECT_EQ(read_workflow(nlohmann::json::parse(written.dump())), parsed);
  struct Case {
    std::string text;
    std::string error;
  };
  // A missing field, an agent that is a bare string, and a null time limit. Leaving `timeout_secs`
  // out is allowed and gives 120, but null is not a way to ask for the default.
  const std::vector<Case> cases = {
      {R"({"id":"5f0e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","name":"w","steps":[],"created_at":"2026-01-02T00:00:00Z"})",
       "missing field `description`"},
      {R"({"id":"5f0e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","name":"w","description":"","created_at":"2026-01-02T00:00:00Z","steps":[{"name":"s","agent":"bob","prompt_template":"p","mode":"sequential"}]})",
       "data did not match any variant of untagged enum StepAgent"},
      {R"({"id":"5f0e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","name":"w","description":"","created_at":"2026-01-02T00:00:00Z","steps":[{"name":"s","agent":{"name":"b"},"prompt_template":"p","mode":"sequential","timeout_secs":null}]})",
       "invalid type: unit value, expected u64"},
  };
  for (const auto& c : cases) {
    auto read = read_workflow(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error);
  }
}

// A definition, its steps and their aggregations may also be arrays that list the fields in a
// fixed order. This checks that such arrays mean the same as the objects, and how wrong lengths
// and types are reported.
TEST(WorkflowDefinitions, PositionalFormsReadAsTheirObjects) {
  const std::string id = "5f0e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  // The step's elements are name, agent, prompt, mode, time limit, error mode, output variable and
  // aggregation. A slip in that order would put 30, "skip" or the separator in the wrong field.
  auto positional = read_workflow(nlohmann::json::parse(
      R"([")" + id + R"(", "w", "d", [["s", {"name": "n"}, "p", "collect", 30, "skip", null,
                                        ["concatenate", " | "]]], "2026-01-02T00:00:00Z"])"));
  ASSERT_TRUE(positional) << positional.error().text();
  const WorkflowStep& step = positional->steps.at(0);
  EXPECT_EQ(step.timeout_secs, 30u);
  EXPECT_TRUE(std::holds_alternative<ErrorMode::Skip>(step.error_mode.value));
  ASSERT_TRUE(step.collect_aggregation);
  using A = AggregationStrategy;
  EXPECT_EQ(std::get<A::Concatenate>(step.collect_aggregation->value).separator, " | ");
  // Four elements are enough for a step: those from the time limit on may be left off the end and
  // take their defaults. Three are refused further down, because the mode is then missing.
  auto short_step = read_workflow(nlohmann::json::parse(
      R"([")" + id +
      R"(", "w", "d", [["s", {"name": "n"}, "p", "sequential"]], "2026-01-02T00:00:00Z"])"));
  ASSERT_TRUE(short_step) << short_step.error().text();
  EXPECT_EQ(short_step->steps.at(0).timeout_secs, 120u);

  struct Case {
    std::string text, read;  // the aggregation read back as JSON, or the error
  };
  // An array's first element is the type and its length counts only what follows, so
  // ["summarize","judge"] has length 1. The optional `max_length` must still be there as null in
  // this form.
  const Case cases[] = {
      {R"(["json_array"])", R"({"type":"json_array"})"},
      {R"(["consensus", 1])", R"({"threshold":1.0,"type":"consensus"})"},
      // A threshold is a 32-bit float and is written in that type's shortest form.
      {R"({"type": "consensus", "threshold": 0.1})", R"({"threshold":0.1,"type":"consensus"})"},
      {R"(["summarize", "judge", null])",
       R"({"max_length":null,"summarizer_agent":"judge","type":"summarize"})"},
      {R"(["summarize", "judge"])",
       "invalid length 1, expected struct variant AggregationStrategy::Summarize with 2 elements"},
      {R"(["concatenate"])",
       "invalid length 0, expected struct variant AggregationStrategy::Concatenate with 1 element"},
      {R"(["json_array", 1])",
       "invalid length 1, expected struct variant AggregationStrategy::JsonArray with 0 elements"},
      {R"(["best", "a", "b"])",
       "unknown variant `best`, expected one of `concatenate`, `json_array`, `consensus`, "
       "`best_of`, `summarize`, `custom`"},
      {R"(["consensus", "high"])", "invalid type: string \"high\", expected f32"},
      // An object's members are judged as it holds them (by key), before a missing one is
      // named; an array's elements before its length.
      {R"({"type": "best_of", "criteria": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"type": "custom", "aggregator_agent": 6, "aggregation_prompt": 5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"summarizer_agent": "j", "max_length": -1, "type": "summarize"})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["best_of", 1])", "invalid type: integer `1`, expected a string"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"separator": "-", "type": "concatenate", "extra": 1})",
       R"({"separator":"-","type":"concatenate"})"},
  };
  for (const auto& c : cases) {
    auto read = read_aggregation_strategy(nlohmann::json::parse(c.text));
    std::string got = read ? std::string() : read.error().text();
    if (read) {
      // The aggregation is written out through a whole step, so a copy of the step read above
      // serves as its holder; only the aggregation is then looked at.
      WorkflowStep holder = step;
      holder.collect_aggregation = *read;
      const auto written = workflow_steps_to_json({holder})[0]["collect_aggregation"];
      // Reading the text back into a plain `json` object sorts its keys, so the comparison does
      // not depend on the order in which they were written. In the two-fault custom row,
      // "aggregation_prompt" sorts before "aggregator_agent", so the 5 is reported and not the 6.
      got = nlohmann::json::parse(written.dump()).dump();  // keys in byte order
    }
    EXPECT_EQ(got, c.read) << c.text;
  }
  // Too few elements are reported with the full count of the type, even though a step may stop
  // after four. Too many get a different message that does not name the type.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([")" + id + R"(", "w", "d", []])",
       "invalid length 4, expected struct Workflow with 5 elements"},
      {R"([")" + id + R"(", "w", "d", [["s", {"name": "n"}, "p"]], "2026-01-02T00:00:00Z"])",
       "invalid length 3, expected struct WorkflowStep with 8 elements"},
      {R"([")" + id + R"(", "w", "d", [], "2026-01-02T00:00:00Z", 1])",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [text, error] : refused) {
    auto read = read_workflow(nlohmann::json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), error);
  }
}

// A definition file's fault is told with the line and column at which a reader that reads the
// record as it parses the text meets it: the end of the faulty value, the end of an object that
// misses a field, the end of a key that names no variant.
TEST(WorkflowDefinitions, AFilesFaultIsPlacedWhereAReaderMeetsIt) {
  const std::string head =
      "{\"id\": \"0b6f2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b\", \"name\": \"w\", \"description\": \"\",\n"
      " \"steps\": [\n";
  const std::string tail = "\n ], \"created_at\": \"2026-01-02T00:00:00Z\"}";
  // These fields take 59 characters. With two spaces and a brace before them and a closing brace
  // after, the object ends at column 63, the place expected for its missing `mode`.
  const std::string named = R"("name": "a", "agent": {"name": "x"}, "prompt_template": "p")";
  const std::string variants =
      "`sequential`, `fan_out`, `collect`, `conditional`, `loop`, `adaptive`";
  struct Case {
    std::string step, error;
  };
  // Columns count from 1 and point at the last character read. For "loopy" that is the closing
  // quote of the key, column 80, because the key alone settles the fault; for the short "loop"
  // array it is the closing bracket, column 84.
  const Case cases[] = {
      {"  {" + named + "}", "missing field `mode` at line 3 column 63"},
      {"  {" + named + R"(, "mode": "sequential", "timeout_secs": null})",
       "invalid type: unit value, expected u64 at line 3 column 106"},
      {"  {" + named + R"(, "mode": "Sequential"})",
       "unknown variant `Sequential`, expected one of " + variants + " at line 3 column 84"},
      {"  {" + named + R"(, "mode": {"loopy": {}}})",
       "unknown variant `loopy`, expected one of " + variants + " at line 3 column 80"},
      {"  {" + named + R"(, "mode": {"loop": [3]}})",
       "invalid length 1, expected struct variant StepMode::Loop with 2 elements at line 3 column "
       "84"},
      {"  {" + named + R"(, "mode": "fan_out", "error_mode": {"retry": {"max_retries": "x"}}})",
       "invalid type: string \"x\", expected u32 at line 3 column 126"},
      {R"(  {"name": "a", "agent": "bob", "prompt_template": "p", "mode": "collect"})",
       "data did not match any variant of untagged enum StepAgent at line 3 column 30"},
      {"  {" + named +
           R"(, "mode": "collect", "collect_aggregation": {"type": "best_of", "evaluator_agent": "e"}})",
       "missing field `criteria` at line 3 column 149"},
      {"  {" + named +
           R"(, "mode": "collect", "collect_aggregation": {"separator": 1, "type": "BestOf"}})",
       "unknown variant `BestOf`, expected one of `concatenate`, `json_array`, `consensus`, "
       "`best_of`, `summarize`, `custom` at line 3 column 139"},
      {R"(  ["a", {"name": "x"}, "p", {"adaptive": [5, ["t", 7]]}])",
       "invalid type: integer `7`, expected a string at line 3 column 52"},
      {"  {" + named + R"(, "mode": {"loop": {"until": "a", "max_iterations": 2, "until": "b"}}})",
       "duplicate field `until` at line 3 column 124"},
      // The members are met in the order of the text: the later `name` fault is not told.
      {R"(  {"mode": "loop", "name": 5})",
       "invalid type: unit variant, expected struct variant at line 3 column 17"},
  };
  for (const auto& c : cases) {
    // Goes in as text, not as a parsed value, since positions and repeated keys are lost once a
    // document has been parsed into an object.
    auto read = read_workflow_text(head + c.step + tail);
    ASSERT_FALSE(read) << c.step;
    EXPECT_EQ(read.error().text(), c.error) << c.step;
  }
  // A fault of the definition before a syntax fault is met first; one after it is not.
  EXPECT_EQ(read_workflow_text("{\"id\": 5, \"name\":").error().text(),
            "invalid type: integer `5`, expected a formatted UUID string at line 1 column 8");
  // The comma is missing after "w", so the quote that opens the next key, at column 14, is where
  // the syntax breaks. The wrong type of `id` lies beyond it and is not reached.
  EXPECT_EQ(read_workflow_text("{\"name\": \"w\" \"id\": 5}").error().text(),
            "expected `,` or `}` at line 1 column 14");
  // A key the reader passes over may repeat, and so may anything its value holds.
  auto fine = read_workflow_text(
      head + "  {" + named +
      R"(, "mode": "collect", "note": 1, "note": {"x": 1, "x": 2}, "collect_aggregation": )"
      R"({"type": "json_array", "separator": "a", "separator": "b"}})" +
      tail);
  // A json_array aggregation has no separator, so that key is passed over here and may repeat. In
  // a concatenate aggregation the same repetition refuses the file, as "twice.json" shows in the
  // kernel test below.
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(fine->steps.at(0).name, "a");
}

// Does for the modes and error modes what the positional test does for aggregations: the fields of
// a variant may come as an array, and the result is checked by writing it back.
TEST(WorkflowDefinitions, ModesWithFieldsReadFromArraysOfTheirFields) {
  struct Case {
    std::string mode, error_mode;
    std::string read;  // the step's two modes written back, or the error
  };
  // For an adaptive mode only the first element is required. [4] gives no tool list, subagents
  // allowed and no token limit, just as the object with `max_iterations` alone does, while an
  // empty array is refused.
  const Case cases[] = {
      {R"({"conditional": ["ok"]})", R"("fail")", R"({"conditional":{"condition":"ok"}} "fail")"},
      {R"({"loop": [3, "done"]})", R"({"retry": [2]})",
       R"({"loop":{"max_iterations":3,"until":"done"}} {"retry":{"max_retries":2}})"},
      {R"({"adaptive": [4]})", R"("skip")",
       R"({"adaptive":{"max_iterations":4,"tool_allowlist":null,"allow_subagents":true,"max_tokens":null}} "skip")"},
      {R"({"adaptive": {"max_iterations": 4}})", R"("skip")",
       R"({"adaptive":{"max_iterations":4,"tool_allowlist":null,"allow_subagents":true,"max_tokens":null}} "skip")"},
      {R"({"adaptive": [4, ["a"], false, 9]})", R"("skip")",
       R"({"adaptive":{"max_iterations":4,"tool_allowlist":["a"],"allow_subagents":false,"max_tokens":9}} "skip")"},
      {R"({"loop": [3]})", R"("fail")",
       "invalid length 1, expected struct variant StepMode::Loop with 2 elements"},
      {R"({"conditional": []})", R"("fail")",
       "invalid length 0, expected struct variant StepMode::Conditional with 1 element"},
      {R"({"adaptive": []})", R"("fail")",
       "invalid length 0, expected struct variant StepMode::Adaptive with 4 elements"},
      {R"("sequential")", R"({"retry": []})",
       "invalid length 0, expected struct variant ErrorMode::Retry with 1 element"},
      {R"({"conditional": ["a", "b"]})", R"("fail")",
       "invalid length 2, expected fewer elements in array"},
      {R"({"loop": [3.0, "x"]})", R"("fail")", "invalid type: floating point `3.0`, expected u32"},
      {R"({"loop": 5})", R"("fail")",
       "invalid type: integer `5`, expected struct variant StepMode::Loop"},
  };
  for (const auto& c : cases) {
    auto step = read_workflow_step(nlohmann::json::parse(
        R"({"name": "s", "agent": {"name": "n"}, "prompt_template": "p", "mode": )" + c.mode +
        R"(, "error_mode": )" + c.error_mode + "}"));
    std::string got = step ? std::string() : step.error().text();
    if (step) {
      // Parsed keeping the written order: a mode's fields are written in their declared order.
      const auto written = nlohmann::ordered_json::parse(workflow_steps_to_json({*step})[0].dump());
      // Both modes go into one string, so a single expected text per row covers the pair.
      got = written["mode"].dump() + " " + written["error_mode"].dump();
    }
    EXPECT_EQ(got, c.read) << c.mode << " " << c.error_mode;
  }
}

// Three runs finish one after another under a cap of two, so the first must be gone and the last
// still there. The workflow has no steps, so each run completes without calling an agent.
TEST(WorkflowRetention, FinishedRunsBeyondTheCapGoOldestFirst) {
  ScriptedAgents agents;
  WorkflowEngine engine(agents.runner());
  Workflow w{base::new_uuid_v4(), "w", "", {}, {}};
  engine.register_workflow(w);
  std::vector<base::Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    // The cap is an argument of each call, not a setting of the engine, so the same 2 is passed
    // every time.
    ids.push_back(*engine.create_run(w.id, "x", 2, std::nullopt));
    ASSERT_TRUE(engine.run_workflow(ids.back(), agents.resolver(), agents.sender()));
  }
  EXPECT_FALSE(engine.get_run(ids[0]));
  EXPECT_TRUE(engine.get_run(ids[2]));
  // A run cannot be created for a workflow that was not registered.
  EXPECT_FALSE(engine.create_run(base::new_uuid_v4(), "x", 2, std::nullopt));
}

// No folder, or a link to none, at the workflows path is nothing to load and nothing to tell.
TEST(WorkflowByKernel, AMissingWorkflowsFolderLoadsNothingSilently) {
  for (const bool dangling_link : {false, true}) {
    SCOPED_TRACE(dangling_link);
    // The home and the server are declared before the kernel, so they are destroyed after it and
    // outlive whatever it still does with them.
    testing::TestHome home;
    test_support::FakeProviderServer server;
    if (dangling_link) {
      // The target "gone" is never created, so the link itself exists but leads nowhere. A check
      // that looked only at the link would take the folder to be there.
      std::filesystem::create_directory_symlink(home.path() / "gone", home.path() / "workflows");
    }
    auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
    ASSERT_TRUE(booted) << booted.error().text();
    // Capturing starts after the boot, so messages from the boot cannot upset the check that
    // loading the folder logs nothing.
    base::LogCapture capture;
    EXPECT_EQ((*booted)->workflows().load_workflows_dir(), 0u);
    EXPECT_TRUE(capture.records().empty());
    (*booted)->shutdown();
  }
}

TEST(WorkflowByKernel, ARunByIdAnswersThroughTheAgentAndAnnouncesItsEnd) {
  testing::TestHome home;
  test_support::FakeProviderServer server;
  // Valid JSON but not a valid definition: the 1 at column 10 is not a string, which gives the
  // error expected below.
  home.write("workflows/broken.json", "{\"name\": 1}");
  Workflow w{*base::parse_uuid("6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
             "nightly",
             "",
             {step("one", "scribe", "Summarise: {{input}}")},
             std::chrono::system_clock::now()};
  // The helper's one-second limit is meant for scripted agents. Here the step goes through a
  // kernel and a server, and a slow machine could pass one second.
  w.steps[0].timeout_secs = 30;
  home.write("workflows/nightly.json", workflow_to_json(w).dump(2));
  // This file and "caps.JSON" hold the same definition as "nightly.json", so only the mark and the
  // extension can keep them out. Had either been loaded, the log would not speak of one workflow.
  home.write("workflows/bom.json", "\xEF\xBB\xBF" + workflow_to_json(w).dump());
  home.write("workflows/caps.JSON", workflow_to_json(w).dump());
  // A key given twice (here the collect step's separator) refuses the file.
  Workflow twice = w;
  // With an id and a name of its own, this definition would be found under "twice" if it were
  // loaded, instead of hiding behind "nightly".
  twice.id = base::new_uuid_v4();
  twice.name = "twice";
  twice.steps[0].collect_aggregation = AggregationStrategy{AggregationStrategy::Concatenate{","}};
  std::string repeated = workflow_to_json(twice).dump();
  // A `json` object cannot hold a key twice, so the second one is inserted into the text. The
  // search relies on the compact form of `dump()`, which puts no space after the colon.
  repeated.replace(repeated.find("\"separator\":"), 0, "\"separator\":\";\",");
  home.write("workflows/twice.json", repeated);
  // A folder whose name ends in ".json" gets past the extension check and fails only when it is
  // read.
  std::filesystem::create_directories(home.path() / "workflows" / "folder.json");
  // Installed before the boot so that no message from the loading can be missed.
  base::LogCapture capture;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  // The files are read when the background services start, not by the boot.
  EXPECT_FALSE(kernel->workflows().id_named("nightly"));
  kernel->start_background_agents();
  // Loading runs in the background, so the test polls for its closing message, for up to 500 waits
  // of 10 ms, about five seconds. If the message never comes, the assertion below fails instead of
  // the test hanging.
  for (int i = 0; i < 500 && !capture.contains(base::LogLevel::info, "Auto-loaded 1 workflow(s)");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kernel->workflows().id_named("nightly"), w.id);
  // One definition loaded; the broken file, the one with a key twice and the one with a
  // byte-order mark are refused, the folder cannot be read, and the capitalised extension is not
  // looked at.
  // Each refusal names the fault and the line and column where a reader meets it.
  std::map<std::string, std::string> invalid;
  std::size_t unreadable = 0;
  for (const auto& record : capture.records()) {
    if (record.message == "Invalid workflow JSON, skipping") {
      std::string path, error;
      for (const auto& field : record.fields) {
        if (field.key == "path") path = std::get<std::string>(field.value);
        if (field.key == "error") error = std::get<std::string>(field.value);
      }
      // Keyed by the file's name alone, because the home folder's path differs between runs and
      // the order in which files are visited should not matter.
      invalid[std::filesystem::path(path).filename().string()] = error;
    }
    if (record.message == "Failed to read workflow file") ++unreadable;
  }
  // The position counts from 0 and the quoted key has 11 characters, so adding 11 gives the
  // one-based column of the key's closing quote, where the repetition is noticed.
  const std::size_t second_separator =
      repeated.find("\"separator\":", repeated.find("\"separator\":") + 1);
  EXPECT_EQ(invalid,
            (std::map<std::string, std::string>{
                {"bom.json", "expected value at line 1 column 1"},
                {"broken.json", "invalid type: integer `1`, expected a string at line 1 column 10"},
                {"twice.json", "duplicate field `separator` at line 1 column " +
                                   std::to_string(second_separator + 11)},
            }));
  EXPECT_EQ(unreadable, 1u);
  EXPECT_FALSE(kernel->workflows().id_named("twice"));
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "Auto-loaded workflow"));
  EXPECT_TRUE(capture.contains(base::LogLevel::info, "Auto-loaded 1 workflow(s) from "));
  EXPECT_EQ(kernel->workflows().engine().list_workflows().size(), 1u);
  // The agent is created only after the workflow that names it was loaded, so the step's "scribe"
  // has to be looked up when the run starts.
  types::AgentManifest manifest;
  manifest.name = "scribe";
  manifest.model.provider = "openai";
  manifest.model.model = "gpt-4o-mini";
  ASSERT_TRUE(kernel->agents().spawn_agent(std::move(manifest)));
  // The reply must be queued before the run, which asks for it during the call below.
  server.enqueue(test_support::ScriptedReply{.text = "all quiet"});
  // The result pairs the run's id, as text, with its output. The empty stop token means that this
  // caller does not abandon the run.
  auto ran = kernel->workflows().run_workflow_by_id(w.id, "the day", {});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->second, "all quiet");
  auto record = kernel->workflows().engine().get_run(*base::parse_uuid(ran->first));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, WorkflowRunState::Completed);
  EXPECT_EQ(record->step_results.at(0).agent_name, "scribe");
  bool announced = false;
  for (const auto& e : kernel->event_bus()->recent_events(100)) {
    if (auto* s = std::get_if<types::SystemEvent>(&e.payload)) {
      if (auto* f = std::get_if<types::SystemEvent::WorkflowRunFinished>(&s->value)) {
        announced = f->ok && f->summary == "all quiet" && f->workflow_name == "nightly";
      }
    }
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(kernel->workflows().run_workflow_by_id(base::new_uuid_v4(), "", {}).error().text(),
            "Internal error: Workflow not found");
  kernel->shutdown();
}

// The run-finished event carries the output trimmed and cut at 260 bytes on a character
// boundary; the run itself answers with the output whole.
TEST(WorkflowByKernel, TheRunFinishedSummaryIsTrimmedAndCutAt260Bytes) {
  // Several replies go through one workflow, and the summary in each run's event is compared with
  // the expected text.
  testing::TestHome home;
  test_support::FakeProviderServer server;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  types::AgentManifest manifest;
  manifest.name = "scribe";
  manifest.model.provider = "openai";
  manifest.model.model = "gpt-4o-mini";
  ASSERT_TRUE(kernel->agents().spawn_agent(std::move(manifest)));
  Workflow w{base::new_uuid_v4(),
             "digest",
             "",
             {step("one", "scribe", "{{input}}")},
             std::chrono::system_clock::now()};
  w.steps[0].timeout_secs = 30;
  const auto id = kernel->workflows().engine().register_workflow(w);
  // The length is chosen for the last two cases: 258 letters leave exactly two bytes before the
  // limit of 260, just enough for one two-byte letter.
  const std::string a258(258, 'a');
  struct Case {
    std::string reply, summary;
  };
  // Trimming comes before cutting: in the fourth case the two leading spaces go first, so 258
  // letters and the two-byte letter fill 260 bytes and only the z is lost. In the last case the
  // letter would take bytes 260 and 261, so it is dropped whole and 259 bytes remain.
  const Case cases[] = {
      {" \n all quiet \t\n", "all quiet"},
      {std::string(260, 'b'), std::string(260, 'b')},
      {std::string(261, 'c'), std::string(260, 'c')},
      // The two-byte letter ends at byte 260 and stays; one byte later it would straddle the cut.
      {"  " + a258 + "\u00e9z", a258 + "\u00e9"},
      {a258 + "a\u00e9", a258 + "a"},
  };
  for (const auto& c : cases) {
    server.enqueue(test_support::ScriptedReply{.text = c.reply});
    auto ran = kernel->workflows().run_workflow_by_id(id, "go", {});
    ASSERT_TRUE(ran) << ran.error().text();
    const auto run_id = ran->first;
    std::optional<std::string> summary;
    for (const auto& e : kernel->event_bus()->recent_events(100)) {
      const auto* s = std::get_if<types::SystemEvent>(&e.payload);
      const auto* f = s ? std::get_if<types::SystemEvent::WorkflowRunFinished>(&s->value) : nullptr;
      // The bus still holds the events of the earlier cases, so the match is by run id; otherwise
      // an old summary could be compared with the new reply.
      if (f && f->run_id == run_id) summary = f->summary;
    }
    ASSERT_TRUE(summary) << c.reply;
    EXPECT_EQ(*summary, c.summary) << c.reply;
  }
  kernel->shutdown();
}

// The run-finished event goes to the bus alone: a trigger that names it is not evaluated against
// it and wakes nobody.
TEST(WorkflowByKernel, TheRunFinishedEventWakesNoTrigger) {
  testing::TestHome home;
  test_support::FakeProviderServer server;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  // Two agents, so that the one that owns the trigger is not the one that does the workflow's
  // work.
  auto scribe = kernel->agents().spawn_agent(testing::fake_provider_manifest("scribe"));
  auto watcher = kernel->agents().spawn_agent(testing::fake_provider_manifest("watcher"));
  ASSERT_TRUE(scribe && watcher);
  using P = TriggerPattern;
  auto& triggers = kernel->triggers().engine();
  // The keyword is the event's own name in small letters, so a trigger evaluated against this
  // event would be expected to match it.
  const auto keyword = triggers.register_trigger(
      *watcher, P{P::SystemKeyword{"workflowrunfinished"}}, "Saw: {{event}}", 0);
  Workflow w{base::new_uuid_v4(),
             "digest",
             "",
             {step("one", "scribe", "{{input}}")},
             std::chrono::system_clock::now()};
  w.steps[0].timeout_secs = 30;
  const auto id = kernel->workflows().engine().register_workflow(w);
  server.enqueue(test_support::ScriptedReply{.text = "all quiet"});
  auto ran = kernel->workflows().run_workflow_by_id(id, "go", {});
  ASSERT_TRUE(ran) << ran.error().text();
  // Trigger work may run on after the call returns. Without this wait a count of zero could merely
  // mean that the trigger had not fired yet.
  kernel->agents().wait_for_trigger_tasks();
  bool announced = false;
  for (const auto& e : kernel->event_bus()->recent_events(100)) {
    const auto* s = std::get_if<types::SystemEvent>(&e.payload);
    announced = announced ||
                (s && std::holds_alternative<types::SystemEvent::WorkflowRunFinished>(s->value));
  }
  // Shows that the event really was published. Without it, the zero count below would also hold if
  // the run had announced nothing.
  EXPECT_TRUE(announced);
  EXPECT_EQ(triggers.get_trigger(keyword)->fire_count, 0u);
  kernel->shutdown();
}

// A run its caller stops waiting for (a cron job's own limit) is marked failed and announced by
// nobody: only a run that ended, or reached the run limit, publishes its end.
TEST(WorkflowByKernel, ARunItsCallerAbandonsIsNotAnnounced) {
  testing::TestHome home;
  test_support::FakeProviderServer server;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  ASSERT_TRUE(kernel->agents().spawn_agent(testing::fake_provider_manifest("scribe")));
  Workflow w{base::new_uuid_v4(),
             "slow",
             "",
             {step("one", "scribe", "{{input}}")},
             std::chrono::system_clock::now()};
  // Longer than the three-second reply, so neither the step's limit nor the reply can end the run
  // before the caller's stop at 300 ms.
  w.steps[0].timeout_secs = 30;
  const auto id = kernel->workflows().engine().register_workflow(w);
  test_support::ScriptedReply slow{.text = "late"};
  slow.delay = std::chrono::milliseconds(3000);
  server.enqueue(slow);
  std::stop_source caller;
  // Declared after the stop source, so it is joined before the source it refers to is destroyed.
  // It has to be a second thread because the call below blocks this one.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    caller.request_stop();
  });
  auto ran = kernel->workflows().run_workflow_by_id(id, "go", caller.get_token());
  ASSERT_FALSE(ran);
  bool announced = false;
  for (const auto& e : kernel->event_bus()->recent_events(100)) {
    const auto* s = std::get_if<types::SystemEvent>(&e.payload);
    const auto* f = s ? std::get_if<types::SystemEvent::WorkflowRunFinished>(&s->value) : nullptr;
    // Matched by the workflow's id, because a failed call returns no run id to look for.
    announced = announced || (f && f->workflow_id == base::to_string(id));
  }
  EXPECT_FALSE(announced);
  // The run must not be left looking as if it were still going: exactly one run of this workflow
  // is found, and it is marked failed.
  std::size_t failed = 0;
  for (const auto& run : kernel->workflows().engine().list_runs()) {
    if (run.workflow_id == id && run.state == WorkflowRunState::Failed) ++failed;
  }
  EXPECT_EQ(failed, 1u);
  // The abandoned step's request is let finish, so that no transfer is cut off by the exit.
  server.wait_for_requests(1, std::chrono::seconds(10));
  // The reply is held back for 3000 ms from when the server takes the request, so 3200 ms lets it
  // go out before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  kernel->shutdown();
}

// An adaptive step's output-token setting reaches the model request; one past 32 bits does not.
TEST(WorkflowByKernel, AnAdaptiveStepSetsTheTurnsOutputTokens) {
  testing::TestHome home;
  test_support::FakeProviderServer server;
  auto booted = boot_with_config(testing::fake_provider_kernel_config(home, server));
  ASSERT_TRUE(booted) << booted.error().text();
  auto kernel = *booted;
  types::AgentManifest manifest;
  manifest.name = "scribe";
  manifest.model.provider = "openai";
  manifest.model.model = "gpt-4o-mini";
  // The agent's own setting, which differs from both values the steps ask for, so the request
  // shows which of the two was used.
  manifest.model.max_tokens = 4096;
  ASSERT_TRUE(kernel->agents().spawn_agent(std::move(manifest)));
  // Reads the limit from the latest request under whichever of the two field names it was sent. If
  // neither is there the result is null, which equals no number, so the check fails clearly.
  const auto sent_tokens = [&] {
    const auto request = server.requests().back().json;
    if (request.contains("max_completion_tokens")) return request["max_completion_tokens"];
    return request.value("max_tokens", json());
  };
  // The second value is 2 to the power 32, one more than 32 bits can hold; cut down to 32 bits it
  // would become 0. The step's setting is left out in that case, and the agent's 4096 is expected.
  for (const auto& [tokens, expected] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{123, 123}, {4294967296ull, 4096}}) {
    M::Adaptive adaptive;
    adaptive.max_tokens = tokens;
    Workflow w{base::new_uuid_v4(),
               "adaptive",
               "",
               {step("one", "scribe", "{{input}}", M{adaptive})},
               std::chrono::system_clock::now()};
    w.steps[0].timeout_secs = 30;
    // Each pass registers a workflow with a new id, so the second run cannot pick up the first
    // one's setting although both share a name.
    const auto id = kernel->workflows().engine().register_workflow(w);
    server.enqueue(test_support::ScriptedReply{.text = "done"});
    auto ran = kernel->workflows().run_workflow_by_id(id, "go", {});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(sent_tokens(), expected) << tokens;
  }
  kernel->shutdown();
}

}  // namespace
}  // namespace velmiros::kernel
