// The walk that turns an experience's events into a procedure's steps, tools, adapters and
// known failures.
#include "velmiros/runtime/procedure_learning/procedure_mint.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;
using Names = std::vector<std::string>;

// Leaving out the error gives nullopt, which is how a row describes a failed call that reported no
// text.
vm::TrajectoryStep event(std::string operation, std::string adapter, bool success,
                         std::optional<std::string> error = std::nullopt) {
  vm::TrajectoryStep step;
  step.operation = std::move(operation);
  step.adapter = std::move(adapter);
  step.success = success;
  step.error = std::move(error);
  return step;
}

// Runs distill_procedure_steps over small event lists and checks the four things it gathers in one
// pass: steps, succeeded operations, adapters and known failures.
TEST(DistillProcedureSteps, EventsBecomeStepsToolsAdaptersAndFailures) {
  struct Row {
    const char* label;
    // How many blank steps the output holds before the call; step_ids below names just those the
    // call adds.
    std::size_t steps_before;
    std::vector<vm::TrajectoryStep> events;
    Names succeeded;
    Names adapters;
    Names failures;
    Names step_ids;
  };
  // In the first row the failed shell_exec still takes step-02, so web_fetch becomes step-03, yet
  // shell_exec is missing from the succeeded operations. The adapter "tool" is left out of the
  // required adapters, while "web" and even the empty name are kept. In the last row nine earlier
  // steps make the first new id step-10.
  const std::vector<Row> rows = {
      {"a failed call between two good ones",
       0,
       {event("file_read", "tool", true), event("shell_exec", "tool", false, "exit 2"),
        event("web_fetch", "web", true)},
       {"file_read", "web_fetch"},
       {"web"},
       {"shell_exec: exit 2"},
       {"step-01", "step-02", "step-03"}},
      {"a failure without an error text is a step, not a known failure",
       0,
       {event("shell_exec", "tool", false)},
       {},
       {},
       {},
       {"step-01"}},
      {"an empty adapter is an adapter of its own",
       0,
       {event("custom", "", true)},
       {"custom"},
       {""},
       {},
       {"step-01"}},
      {"numbering goes on from the steps already there",
       9,
       {event("file_read", "tool", true), event("file_write", "tool", true)},
       {"file_read", "file_write"},
       {},
       {},
       {"step-10", "step-11"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ProcedureDistillation out;
    // The call appends to what the caller hands it, so the steps put here must survive and shift
    // the numbering.
    for (std::size_t i = 0; i < row.steps_before; ++i) out.steps.push_back({});
    distill_procedure_steps(row.events, out);
    // Copying the collection into a vector makes the comparison cover its iteration order as well
    // as its contents.
    EXPECT_EQ(Names(out.succeeded_operations.begin(), out.succeeded_operations.end()),
              row.succeeded);
    EXPECT_EQ(Names(out.required_adapters.begin(), out.required_adapters.end()), row.adapters);
    EXPECT_EQ(out.known_failures, row.failures);
    // Fatal on purpose of the loop below, which indexes out.steps and would read past its end if
    // steps were missing.
    ASSERT_EQ(out.steps.size(), row.steps_before + row.events.size());
    for (std::size_t i = 0; i < row.events.size(); ++i) {
      // The blank steps come first, so the step of event i sits steps_before places further on.
      const auto& step = out.steps[row.steps_before + i];
      EXPECT_EQ(step.step_id, row.step_ids[i]);
      EXPECT_EQ(step.title, row.events[i].operation);
      EXPECT_EQ(step.kind.args_schema, vm::Value(vm::Table{{"type", vm::Value("object")}}));
    }
  }
}

// Minting reads the experience through its candidate: a step per event up to the first event
// that names no operation, the sources copied, version 1.
TEST(ProcedureCandidate, StepsEndAtTheFirstEventWithoutAnOperationAndTheArtifactFollows) {
  struct Row {
    const char* label;
    std::vector<vm::TrajectoryStep> events;
    Names titles;
  };
  // Whitespace counts as no operation: " \t" ends the second row's steps, and the valid file_write
  // after it is dropped too, not just the blank event.
  const std::vector<Row> rows = {
      {"every event names its operation",
       {event("file_read", "tool", true), event("web_fetch", "web", true)},
       {"file_read", "web_fetch"}},
      {"a blank operation ends the steps",
       {event("file_read", "tool", true), event(" \t", "web", true),
        event("file_write", "tool", true)},
       {"file_read"}},
      {"a first event without an operation leaves no step", {event("", "tool", true)}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Three observations at a fitness of 0.9 are enough for the default MintThresholds used below,
    // even in the row that ends with no steps.
    ProcedureExperience experience{.id = "experience:abc",
                                   .agent_id = "a1",
                                   .intent = "fetch and save",
                                   .events = row.events,
                                   .source_trajectory_ids = {"t1", "t2"},
                                   .source_failure_ids = {"f1"},
                                   .observation_count = 3,
                                   .fitness = 0.9f};
    const auto candidate = experience_to_procedure_candidate(experience);
    EXPECT_EQ(candidate.experience_id, "experience:abc");
    EXPECT_EQ(candidate.version, 1u);
    EXPECT_EQ(candidate.source_trajectory_ids, (Names{"t1", "t2"}));
    EXPECT_EQ(candidate.source_failure_ids, Names{"f1"});
    Names operations;
    for (const auto& step : candidate.steps) operations.push_back(step.operation);
    // The candidate is where the steps are cut off; the artifact's titles are compared with the
    // same list further down, so both views must agree.
    EXPECT_EQ(operations, row.titles);

    auto artifact = mint_procedure_artifact(experience, MintThresholds{});
    ASSERT_TRUE(artifact);
    Names titles;
    for (const auto& step : artifact->steps) titles.push_back(step.title);
    EXPECT_EQ(titles, row.titles);
    // Every event in these rows succeeded, so the required tools match the step titles one for
    // one, whichever adapter the event came through.
    EXPECT_EQ(artifact->required_tools, row.titles);
    EXPECT_EQ(artifact->source_trajectory_ids, (Names{"t1", "t2"}));
    EXPECT_EQ(artifact->source_failure_ids, Names{"f1"});
  }
}

// First the escape on its own, then the manifest renderer, which has to deal with the characters
// that the escape lets through.
TEST(ProcedureRendering, ListEntriesAreEscapedToOneQuotedLine) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // A backslash and a quote each gain a backslash, so the four characters a\"b become the six
  // a\\\"b. Every newline turns into one space, the last one included, while a carriage return and
  // a tab pass unchanged.
  for (const Case& c : {Case{"plain", "plain"}, Case{"a\\\"b", "a\\\\\\\"b"},
                        Case{"two\nlines\n", "two lines "}, Case{"cr\r\tstays", "cr\r\tstays"}}) {
    EXPECT_EQ(escape_single_line(c.text), c.escaped) << c.text;
  }
  // In a manifest the control characters the escape leaves, which a TOML string cannot hold
  // raw, are written as escapes TOML reads back; a tab, which it can hold, stays as it is.
  vm::ProcedureArtifact artifact;
  // The first entry needs the quote and newline handling of the escape; the second holds a
  // carriage return, a tab and a delete character, which need the renderer's own step.
  artifact.required_tools = {"say \"hi\"\nnow", "cr\rtab\t\x7f"};
  const auto toml = render_procedure_skill_toml(artifact);
  EXPECT_NE(toml.find("required_tools = [\"say \\\"hi\\\" now\", \"cr\\u000Dtab\t\\u007F\"]"),
            std::string::npos)
      << toml;
}

}  // namespace
}  // namespace velmiros::runtime
