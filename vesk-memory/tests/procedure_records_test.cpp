// The JSON forms of procedure artifacts, patches, plans and lifecycle actions: the reader's exact
// errors, the indented writer, merging a patch and compiling a plan.
#include "vesk/memory/procedure_records.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk::memory {
namespace {

using Reader = std::function<std::string(std::string_view)>;

// Wraps one record reader so that all four share a single signature, although each yields a
// different record type. F is taken by value, so a function name passed in decays to a pointer
// that the lambda can keep a copy of.
template <typename F>
Reader reader_of(F read) {
  return [read](std::string_view text) -> std::string {
    auto got = read(text);
    // A successful read gives the fixed word "ok" and drops the record. Tests going through a
    // Reader can tell success from an exact error text, but can't look at the values that were
    // read.
    return got ? std::string("ok") : got.error().json_text();
  };
}

// The five leading members with their trailing comma, 67 characters long. After an opening brace
// the next member starts at column 69, so changing the length of this text shifts the columns
// expected in the tests below.
const std::string kArtifactHead =
    R"("schema_version":1,"id":"p","title":"t","intent":"i","summary":"s",)";

TEST(ProcedureRecordReaders, ExactErrorsOfEachRecord) {
  const Reader artifact = reader_of(deserialize_procedure_artifact);
  const Reader patch = reader_of(deserialize_procedure_patch);
  const Reader plan = reader_of(deserialize_execution_plan);
  const Reader action = reader_of(deserialize_lifecycle_action);
  // Each case points at one of the four readers above instead of copying it, so those locals have
  // to outlive the table.
  struct Case {
    const Reader* read;
    std::string text;
    std::string expected;
  };
  // Columns count from 1. A missing field is reported at the brace closing its object: the head
  // with its brace ends at 68, `"fitness":1,` at 80 and `"observation_count":1` at 101, so that
  // brace is column 102. A wrong value is reported at its last character, as `"Draft"` ending at
  // 121, and a repeated field at the end of its second name.
  const std::vector<Case> cases = {
      {&artifact, "{}", "missing field `schema_version` at line 1 column 2"},
      {&artifact, "{" + kArtifactHead + R"("fitness":1,"observation_count":1})",
       "missing field `lifecycle` at line 1 column 102"},
      {&artifact, "{" + kArtifactHead + R"("fitness":1,"observation_count":1,"lifecycle":"Draft"})",
       "unknown variant `Draft`, expected one of `draft`, `candidate`, `validated`, `promoted`, "
       "`deprecated` at line 1 column 121"},
      {&artifact,
       "{" + kArtifactHead +
           R"("fitness":1,"observation_count":1,"lifecycle":"draft","required_tools":null})",
       "invalid type: unit value, expected a sequence at line 1 column 143"},
      {&artifact,
       "{" + kArtifactHead + R"("fitness":1,"observation_count":1,"lifecycle":{"promoted":{}}})",
       "invalid type: map, expected unit at line 1 column 128"},
      {&artifact, "{" + kArtifactHead + R"("fitness":-0,"observation_count":-0,"lifecycle":"draft"})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 103"},
      {&artifact, R"({"schema_version":-0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
      {&artifact, R"([1])",
       "invalid length 1, expected struct ProcedureArtifact with 20 elements at line 1 column 3"},
      {&artifact, R"([1,"p","t"])",
       "invalid length 3, expected struct ProcedureArtifact with 20 elements at line 1 column 11"},
      {&artifact,
       "{" + kArtifactHead + R"("fitness":1,"observation_count":1,"lifecycle":"draft"} 1)",
       "trailing characters at line 1 column 124"},
      {&patch, "{}", "missing field `schema_version` at line 1 column 2"},
      {&patch, R"({"schema_version":1,"patch_id":"x","procedure_id":"p"})",
       "missing field `rationale` at line 1 column 54"},
      {&patch, R"({"schema_version":-1,"patch_id":"x","procedure_id":"p","rationale":"r"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {&patch, R"([1,"x","p"])",
       "invalid length 3, expected struct ProcedurePatch with 8 elements at line 1 column 11"},
      {&patch,
       R"({"schema_version":1,"patch_id":"x","procedure_id":"p","rationale":"r","add_steps":[],"add_steps":[]})",
       "duplicate field `add_steps` at line 1 column 96"},
      {&plan, R"("plan")",
       "invalid type: string \"plan\", expected struct ProcedureExecutionPlan at line 1 column 6"},
      {&plan, R"({"procedure_id":"p","schema_version":1,"steps":[{"step_id":"a","title":"t"}]})",
       "missing field `executor` at line 1 column 75"},
      {&action, R"(["p"])",
       "invalid length 1, expected struct ProcedureLifecycleAction with 2 elements at line 1 "
       "column 5"},
      {&action, R"({"reason":null})", "missing field `procedure_id` at line 1 column 15"},
      // An enumeration that is neither a name nor an object is refused as the text reader
      // refuses it.
      {&artifact, "{" + kArtifactHead + R"("fitness":1,"observation_count":1,"lifecycle":3})",
       "expected value at line 1 column 115"},
      {&artifact,
       "{" + kArtifactHead +
           R"("fitness":1,"observation_count":1,"lifecycle":"draft","render_targets":[null]})",
       "expected value at line 1 column 141"},
      // A step kind's errors name where reading stopped too.
      {&patch,
       R"({"schema_version":1,"patch_id":"x","procedure_id":"p","rationale":"r","add_steps":[)"
       R"({"step_id":"s","title":"t","kind":{"kind":"adapter_call","op":"o"}}]})",
       "missing field `adapter` at line 1 column 149"},
      {&patch,
       R"({"schema_version":1,"patch_id":"x","procedure_id":"p","rationale":"r","add_steps":[)"
       R"({"step_id":"s","title":"t","kind":{"kind":"Validate"}}]})",
       "unknown variant `Validate`, expected one of `tool_call`, `adapter_call`, `validate`, "
       "`branch`, `human_review`, `instruction` at line 1 column 135"},
      {&patch,
       R"({"schema_version":1,"patch_id":"x","procedure_id":"p","rationale":"r","add_steps":[)"
       R"({"step_id":"s","title":"t","kind":["branch"]}]})",
       "invalid length 0, expected struct variant ProcedureStepKind::Branch with 1 element at "
       "line 1 column 127"},
  };
  // Two results are easy to misread. With `-0` for both numbers the error is at column 103, the
  // end of `observation_count`, so the fitness was accepted and the u32 refused. For `["branch"]`
  // the length is 0, because the first element names the variant and isn't counted as one of its
  // fields.
  for (const auto& c : cases) EXPECT_EQ((*c.read)(c.text), c.expected) << c.text;

  // This prefix ends at column 122. `"render_targets":[` then runs to 140, and the refused name
  // with its quotes is 17 characters long, which gives the 157 expected below.
  const std::string with_targets =
      "{" + kArtifactHead + R"("fitness":1,"observation_count":1,"lifecycle":"draft",)";
  EXPECT_EQ(artifact(with_targets + R"("render_targets":["marlquin_skill","prompt_only"]})"), "ok");
  // A variant without data may also be written as an object with its name as the one key and null
  // as the value. An empty object in place of the null is refused, as the `promoted` case in the
  // table shows.
  EXPECT_EQ(artifact(with_targets + R"("render_targets":[{"hand":null}]})"), "ok");
  EXPECT_EQ(artifact(with_targets + R"("render_targets":["marl_quin_skill"]})"),
            "unknown variant `marl_quin_skill`, expected one of `markdown_skill`, "
            "`marlquin_skill`, `vesk_graph`, `hand`, `prompt_only` at line 1 column 157");

  EXPECT_EQ(artifact("{" + kArtifactHead +
                     R"("fitness":1,"observation_count":1,"lifecycle":{"promoted":null}})"),
            "ok");
  // Null stands for no reason. The array form needs both elements, which is why `["p"]` fails in
  // the table, while the object form may leave `reason` out.
  EXPECT_EQ(action(R"(["p",null])"), "ok");
  // Any object with a string `procedure_id` reads as a lifecycle action, a patch's text too.
  EXPECT_EQ(action(R"({"schema_version":1,"patch_id":"x","procedure_id":"p","rationale":"r"})"),
            "ok");
}

TEST(ProcedureRecordWriters, IndentedFormKeepsDeclarationOrderAndEveryMember) {
  // The members come in the reverse of the written order, with an unknown `extra` among them.
  // Fields are therefore matched by name, the unknown one is dropped, and the four lists left out
  // of the text come back as empty arrays.
  auto patch = deserialize_procedure_patch(
      R"({"rationale":"r","procedure_id":"p","patch_id":"x","schema_version":1,"extra":{}})");
  ASSERT_TRUE(patch) << patch.error().json_text();
  EXPECT_EQ(serialize_procedure_patch_pretty(*patch),
            "{\n  \"schema_version\": 1,\n  \"patch_id\": \"x\",\n  \"procedure_id\": \"p\",\n"
            "  \"rationale\": \"r\",\n  \"add_steps\": [],\n  \"add_known_failures\": [],\n"
            "  \"add_recovery\": [],\n  \"source_failure_ids\": []\n}");
  auto back = deserialize_procedure_patch(serialize_procedure_patch_pretty(*patch));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *patch);

  auto artifact = deserialize_procedure_artifact(
      "{" + kArtifactHead + R"("fitness":0.7,"observation_count":3,"lifecycle":"candidate"})");
  ASSERT_TRUE(artifact);
  const auto pretty = serialize_procedure_artifact_pretty(*artifact);
  // The indented writer prints the fitness in its short form, 0.7. The value form tested below
  // prints the same number widened to 0.699999988079071, so the two outputs can't be compared as
  // text.
  EXPECT_NE(pretty.find("\n  \"fitness\": 0.7,\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\n  \"verification\": {\n    \"checks\": [],\n"), std::string::npos);
  EXPECT_EQ(*deserialize_procedure_artifact(pretty), *artifact);
}

TEST(ProcedureRecordWriters, ValueFormSortsKeysAndWidensOnlyTheFitness) {
  struct Case {
    const char* name;
    std::string artifact;
    std::string printed;
  };
  // The keys that sort between `id` and `steps`, the same in both cases. A new artifact member has
  // to be added at its alphabetical place, here or in the text around it.
  const std::string tail =
      R"("inputs":[],"intent":"i","known_failures":[],"lifecycle":"draft","observation_count":1,)"
      R"("outputs":[],"preconditions":[],"recovery":[],"render_targets":[],)"
      R"("required_adapters":[],"required_tools":[],"schema_version":1,"source_failure_ids":[],)"
      R"("source_trajectory_ids":[],)";
  // The nearest 32-bit number to 0.7 prints as 0.699999988079071 once widened to 64 bits, while
  // `maximum` inside the schema stays 0.7. One half is exact in both widths, so it prints
  // unchanged. A step given without a rationale is printed without that key.
  const Case cases[] = {
      {"a 32-bit fitness and a schema number left as given",
       "{" + kArtifactHead +
           R"("fitness":0.7,"observation_count":1,"lifecycle":"draft","steps":[{"step_id":"s",)"
           R"("title":"t","kind":{"kind":"tool_call","tool":"x","args_schema":{"maximum":0.7}}}]})",
       R"({"fitness":0.699999988079071,"id":"p",)" + tail +
           R"("steps":[{"kind":{"args_schema":{"maximum":0.7},"kind":"tool_call","tool":"x"},)"
           R"("step_id":"s","title":"t"}],"summary":"s","title":"t",)"
           R"("verification":{"checks":[],"success_criteria":[]}})"},
      {"a fitness of one half",
       "{" + kArtifactHead + R"("fitness":0.5,"observation_count":1,"lifecycle":"draft"})",
       R"({"fitness":0.5,"id":"p",)" + tail +
           R"("steps":[],"summary":"s","title":"t",)"
           R"("verification":{"checks":[],"success_criteria":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto artifact = deserialize_procedure_artifact(c.artifact);
    ASSERT_TRUE(artifact) << artifact.error().json_text();
    EXPECT_EQ(procedure_artifact_json_value(*artifact).dump(), c.printed);
  }
}

ProcedureStep step(std::string id, ProcedureStepKind::Kind kind, std::string first,
                   std::string second = {}) {
  // Braced initializers are evaluated in order, so the title reads `first` before the kind moves
  // it away. Putting the title after the kind would build it from a moved-from string.
  return {.step_id = std::move(id),
          .title = "title " + first,
          .kind = {.kind = kind, .first = std::move(first), .second = std::move(second)},
          .rationale = "why"};
}

TEST(ProcedureRecordOperations, PlanChainsTheStepsAndPatchAppendsAsCandidate) {
  using K = ProcedureStepKind::Kind;
  // Starts as Promoted so that the fall to Candidate after the patch can be seen.
  ProcedureArtifact artifact{.id = "proc:1", .lifecycle = ProcedureLifecycle::Promoted};
  artifact.steps = {step("a", K::ToolCall, "file_read"), step("b", K::AdapterCall, "git", "pull"),
                    step("c", K::Instruction, "say done")};
  // Only the first step gets a schema. The loop below relies on this when it expects a null schema
  // exactly where i is not 0.
  artifact.steps[0].kind.args_schema = Value(Table{{"type", Value("object")}});
  artifact.known_failures = {"boom"};
  const auto plan = compile_execution_plan(artifact);
  ASSERT_EQ(plan.steps.size(), 3u);
  EXPECT_EQ(plan.procedure_id, "proc:1");
  // Each step depends on the one just before it and the first on nothing, so the plan is a
  // straight chain in the artifact's step order.
  const std::vector<std::vector<std::string>> depends = {{}, {"a"}, {"b"}};
  const std::vector<std::string> executors = {"tool", "adapter", "instruction"};
  const std::vector<std::string> operations = {"file_read", "git.pull", "say done"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(plan.steps[i].executor, executors[i]);
    EXPECT_EQ(plan.steps[i].operation, operations[i]);
    EXPECT_EQ(plan.steps[i].depends_on, depends[i]);
    EXPECT_EQ(plan.steps[i].on_error, "abort_and_patch");
    EXPECT_EQ(plan.steps[i].args_schema.is_null(), i != 0);
  }
  EXPECT_EQ(*deserialize_execution_plan(serialize_execution_plan_pretty(plan)), plan);

  ProcedurePatch patch{.patch_id = "x",
                       .procedure_id = "proc:1",
                       .add_steps = {step("d", K::Validate, "it worked")},
                       .add_known_failures = {"boom"},
                       .source_failure_ids = {"f1"}};
  const auto merged = apply_procedure_patch(artifact, patch);
  EXPECT_EQ(merged.lifecycle, ProcedureLifecycle::Candidate);
  EXPECT_EQ(merged.steps.size(), 4u);
  // The patch repeats a failure the artifact already has. Lists are appended without removing
  // duplicates, so "boom" is there twice.
  EXPECT_EQ(merged.known_failures, (std::vector<std::string>{"boom", "boom"}));
  EXPECT_EQ(merged.source_failure_ids, std::vector<std::string>{"f1"});
  EXPECT_EQ(merged.id, artifact.id);
}

}  // namespace
}  // namespace vesk::memory
