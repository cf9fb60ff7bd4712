// The agent-language tool guards: what proves a success, the run guard, which failure is pending
// and what clears it, the repair prompt and the final reply, and the repair of planner plans.
#include "velmiros/runtime/loop/vesk_tool_guards.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/key_digest.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using Result = types::ContentBlock::ToolResult;

// Builds a batch from tuples of call id, tool, input, result text and error flag. The input is
// stored under the call id and the result carries the same id, which is how the guards can pair
// them. Ids must differ within one batch, as emplace keeps the first input for a repeated id.
VeskToolBatch batch(
    std::vector<std::tuple<std::string, std::string, json, std::string, bool>> calls) {
  VeskToolBatch out;
  for (auto& [id, tool, input, content, is_error] : calls) {
    out.inputs.emplace(id, input);
    out.results.push_back(Result{id, tool, content, is_error});
  }
  return out;
}

const std::string kOk = R"({"ok":true})";
// The tests pass this text with is_error false: the tool call itself worked and the failure shows
// in the content alone.
const std::string kBad = R"({"ok":false,"error":"E1: syntax"})";

TEST(VeskToolGuardsTest, OnlyAnObjectWithOkTrueProvesSuccess) {
  // A note added after the JSON, such as the loop guard's, does not spoil the proof, nor do blanks
  // around it. The value must be the boolean true, so the string "true" proves nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"( {"ok":true} )", true},  {"{\"ok\":true}\n\n[LOOP GUARD] repeated call", true},
      {R"({"ok":"true"})", false}, {R"({"ok":false})", false},
      {"[true]", false},           {"done", false},
  };
  for (const auto& [content, proven] : cases) EXPECT_EQ(tool_result_ok(content), proven) << content;
}

TEST(VeskToolGuardsTest, ARunNeedsAStrictValidationOfTheSameSource) {
  // The code differs from anything validated, so where this call passes it passes by its path.
  const json run_path = {{"path", " src\\app.vesk "}, {"code", "other"}};
  StrictValidation record;
  note_strict_validations(
      record, batch({{"v1", "mcp_vesk_vesk_validate", {{"path", "src/app.vesk"}}, kOk, false}}));
  EXPECT_TRUE(record.empty()) << "a validate without strict: true does not count";
  const std::string first_text =
      "Blocked: `mcp_vesk_vesk_run` requires a successful strict validate first. Call "
      "`mcp_vesk_vesk_validate` with `{path: <file>}` or `{code: <full source>, strict: true}` and "
      "only then re-run with the same `path` or `code`.";
  // With no record at all the text asks for a first validation; a record of another source gives
  // the different text checked further down.
  EXPECT_EQ(mcp_run_requires_validate(kVeskRunTool, run_path, std::nullopt, false), first_text);
  note_strict_validations(record, batch({{"v2",
                                          "mcp_vesk_vesk_validate",
                                          {{"path", "src/app.vesk"}, {"strict", true}},
                                          kOk,
                                          false}}));
  // The record keeps the path with forward slashes, so both spellings compare equal.
  EXPECT_EQ(record.path, "src/app.vesk");
  // The same path written with backslashes and blanks passes, whatever its code.
  EXPECT_EQ(mcp_run_requires_validate(kVeskRunTool, run_path, record, false), std::nullopt);
  // A strict success covers just its own source: having validated src/app.vesk does not open the
  // way for src/other.vesk.
  EXPECT_TRUE(mcp_run_requires_validate(kVeskRunTool, {{"path", "src/other.vesk"}}, record, false)
                  ->starts_with("Blocked: `mcp_vesk_vesk_run` requires a successful strict "
                                "validate of the same `path` or `code` first."));
  // Without path or code there is no source to ask a validation for, so the guard does not block
  // the call.
  EXPECT_EQ(mcp_run_requires_validate(kVeskRunTool, json::object(), std::nullopt, false),
            std::nullopt);
  // The last argument set to true lifts the guard even with no validation on record.
  EXPECT_EQ(mcp_run_requires_validate(kVeskRunTool, run_path, std::nullopt, true), std::nullopt);
  EXPECT_EQ(mcp_run_requires_validate("shell_exec", run_path, std::nullopt, false), std::nullopt);
}

TEST(VeskToolGuardsTest, AFailureStaysPendingUntilAMatchingSuccessOfTheSameTool) {
  // None of these three may become pending: a call marked as malformed, a call lacking a required
  // argument, and an error from a tool outside the language set. The first two say nothing about
  // the program's source.
  EXPECT_FALSE(find_vesk_tool_failure(
      batch({{"a", "mcp_vesk_vesk_validate", json::object(), R"({"tool_call_error":true})", true},
             {"b", "mcp_vesk_vesk_run", json::object(),
              R"({"error":"missing required argument: code"})", true},
             {"c", "file_read", json::object(), "nope", true}})));
  const std::string long_error(5000, 'x');
  // The text starts with a two-byte character to show that the limit counts characters: 1200
  // characters make 1201 bytes here.
  auto failure = find_vesk_tool_failure(batch({{"f1",
                                                "mcp_vesk_vesk_compile",
                                                {{"path", "p.vesk"}, {"strict", true}},
                                                "\xc3\xa9" + long_error,
                                                true}}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->identity.path, "p.vesk");
  EXPECT_EQ(failure->error.size(), 1200u + 1u) << "1200 characters, the first of two bytes";
  struct Case {
    const char* what;
    VeskToolBatch after;
    bool clears;
  };
  // Each refused case differs from the clearing one in a single point: the tool, the file, the
  // strict flag or the result. This matters for strict in particular, since a failure found by a
  // strict check must not be settled by a looser one.
  const std::vector<Case> cases = {
      {"a validate of the same file",
       batch({{"s", "mcp_vesk_vesk_validate", {{"path", "p.vesk"}, {"strict", true}}, kOk, false}}),
       false},
      {"a compile of another file",
       batch({{"s", "mcp_vesk_vesk_compile", {{"path", "q.vesk"}, {"strict", true}}, kOk, false}}),
       false},
      {"a non-strict compile of the file",
       batch({{"s", "mcp_vesk_vesk_compile", {{"path", "p.vesk"}, {"strict", false}}, kOk, false}}),
       false},
      {"a failed compile of the file",
       batch({{"s", "mcp_vesk_vesk_compile", {{"path", "p.vesk"}, {"strict", true}}, kBad, false}}),
       false},
      {"a strict compile of the file",
       batch({{"s", "mcp_vesk_vesk_compile", {{"path", "p.vesk"}, {"strict", true}}, kOk, false}}),
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_cleared_by(c.after, failure, false), c.clears) << c.what;
  // A failure without identity is cleared by the next success of its tool, whatever its input.
  VeskFailure bare{"mcp_vesk_vesk_run", "E", std::nullopt, {}, 0};
  // The failure names neither path nor code, so there is nothing to compare and the tool's name
  // decides alone.
  EXPECT_TRUE(failure_cleared_by(batch({{"r", "mcp_vesk_vesk_run", {{"code", "x"}}, kOk, false}}),
                                 bare, false));
}

TEST(VeskToolGuardsTest, TheRepairPromptAndTheFinalReplyNameTheFailureAndTheLastProof) {
  // The failure has a path and no code. The path is what later makes the summary speak of a real
  // file.
  const VeskFailure failure{"mcp_vesk_vesk_validate",
                            "E1: bad",
                            "toolu_0123456789abcdef",
                            {"p.vesk", std::nullopt, true},
                            0};
  // The target line shortens the call id to its first 12 characters, "toolu_012345", and leaves
  // out the code because the failure has none.
  EXPECT_EQ(language_tool_hint(failure),
            "[System: `mcp_vesk_vesk_validate` reported an VESK validation failure (target: "
            "tool_use_id=toolu_012345, path=p.vesk, strict=true). You may not claim the workflow "
            "is fixed, ready, executed, scheduled, or successful yet. Do not downgrade to "
            "strict=false or call the strict failure \"non-blocking\". You must use "
            "file_read/file_write/apply_patch as needed to fix the diagnostic, then call "
            "`mcp_vesk_vesk_validate` again with the updated source/arguments. Continue this "
            "repair \u2192 retry loop until `mcp_vesk_vesk_validate` returns `ok: true`.\n\nLast "
            "VESK validation failure:\nE1: bad]");
  // The proof is strict but has code and no path, which puts it in the mock-only category.
  auto provenance = latest_vesk_provenance(batch({{"toolu_mock0000000000",
                                                   "mcp_vesk_vesk_validate",
                                                   {{"code", "x"}, {"strict", true}},
                                                   kOk,
                                                   false}}));
  ASSERT_TRUE(provenance);
  EXPECT_EQ(provenance->category, ProvenCategory::MockValidOnlyStrict);
  EXPECT_EQ(vesk_failure_summary(failure, provenance),
            "I could not complete the task because `mcp_vesk_vesk_validate` still reports an VESK "
            "validation failure. I will not claim it ran successfully until that tool returns "
            "`ok: true`.\n\nLast VESK validation failure:\nE1: bad\n\nThe last successful strict "
            "check was **mock-only** (no `path` on that validate/compile call) while this failure "
            "targets a **real file** \u2014 treat that as **not** satisfying repair for the "
            "on-disk workflow.\n\n\nLast proven VESK status (provenance):\ntool="
            "mcp_vesk_vesk_validate, tool_use_id=toolu_mock00, path=<none>, code_sha256=" +
                sha256_hex("x").substr(0, 12) + ", strict=true, category=mock_valid_only_strict");
}

TEST(VeskToolGuardsTest, PlanStepsWithoutASourceGetTheFileTheTurnIsAbout) {
  auto plan_of = [](std::vector<PlanStep> steps) {
    DeterministicPlan plan;
    plan.steps = std::move(steps);
    return plan;
  };
  // The file comes from the first step's path, although file_read is not a language tool. The four
  // steps cover a step that gives the path, empty arguments, null arguments, and arguments that
  // already have a source.
  auto patched =
      patch_infer_plan_code_path(plan_of({{"s1", "file_read", {{"path", "src/app.vesk"}}},
                                          {"s2", "mcp_vesk_vesk_run", json::object()},
                                          {"s3", "mcp_vesk_vesk_validate", nullptr},
                                          {"s4", "mcp_vesk_vesk_compile", {{"code", "fn main"}}}}),
                                 "run it");
  EXPECT_EQ(patched.steps[1].args, json({{"path", "src/app.vesk"}}));
  // Null arguments become an object here, and this validate step also gets strict: true.
  EXPECT_EQ(patched.steps[2].args, json({{"path", "src/app.vesk"}, {"strict", true}}));
  // A step with code of its own keeps its arguments unchanged; an added path would name a second
  // source.
  EXPECT_EQ(patched.steps[3].args, json({{"code", "fn main"}}));
  // No step names a file, so the name is taken from the message, without the bracket and comma
  // around it. Blank code does not count as a source: the path is added and the blank code stays.
  auto from_message =
      patch_infer_plan_code_path(plan_of({{"s1", "mcp_vesk_vesk_validate", {{"code", "  "}}}}),
                                 "please check (main.vesk), ok?");
  EXPECT_EQ(from_message.steps[0].args, json({{"code", "  "}, {"path", "main.vesk"}}));
  auto none = plan_of({{"s1", "mcp_vesk_vesk_run", json::object()}});
  // The word with a drive letter and backslashes is not taken as a file name, so the plan comes
  // back equal to the one passed in.
  EXPECT_EQ(patch_infer_plan_code_path(none, "no program named, C:\\\\x\\\\y.vesk"), none);
}

}  // namespace
}  // namespace velmiros::runtime
