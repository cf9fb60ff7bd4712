// Mission hand-offs, test cases and model tiers read from JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/types/models/model_catalog_keys.hpp"
#include "velmiros/types/orchestration/mission_handoff.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

// Parses a JSON literal into the value tree that the hand-off readers take; value() needs a
// successful parse, so the literals passed here must be valid JSON. The tests send such trees
// through the readers for a whole hand-off or one of its parts, and compare fields or exact
// messages. Writers and diagnostic printers work the other way, mostly by appending to a string
// that the tests clear between calls. Model tiers and field-name lookups are checked at the end.
Value json(std::string_view text) {
  return parse_json(text).value();
}

TEST(HandoffJson, IdsAreRequiredAndEverythingElseDefaults) {
  auto handoff = read_handoff_value(json(R"({"feature_id":"f","agent_id":"a"})"));
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->salient_summary, "");
  EXPECT_TRUE(handoff->discovered_issues.empty());
  EXPECT_FALSE(handoff->skill_feedback.followed_procedure);

  // Parts may mix forms: `tests` is an object, while `skill_feedback` is an array with just its
  // first value. The unknown `other` is ignored.
  auto nested = read_handoff_value(
      json(R"({"agent_id":"a","feature_id":"f","tests":{"updated":["t"],"coverage":"80%"},)"
           R"("skill_feedback":[true],"discovered_issues":[{"severity":"blocking"}],"other":1})"));
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_EQ(nested->tests.coverage, "80%");
  EXPECT_TRUE(nested->skill_feedback.followed_procedure);
  EXPECT_EQ(nested->discovered_issues.size(), 1u);

  // Both ids are missing; the error names the first in field order.
  EXPECT_EQ(read_handoff_value(json("{}")).error().message, "missing field `feature_id`");
  // Null is not the same as absent: leaving the list out gives an empty one, but null is refused.
  EXPECT_FALSE(
      read_handoff_value(json(R"({"feature_id":"f","agent_id":"a","discovered_issues":null})")));
  EXPECT_EQ(read_handoff_value(json(R"({"feature_id":"f","agent_id":"a","verification":"x"})"))
                .error()
                .message,
            "invalid type: string \"x\", expected struct HandoffVerification");
  EXPECT_EQ(read_handoff_value(json("3")).error().message,
            "invalid type: integer `3`, expected struct Handoff");
  // The result is the field's zero-based place in the order write_handoff_json uses. There are
  // nine fields, 0 to 8, so 9 stands for a name that is not a field; matching is case-sensitive.
  EXPECT_EQ(visit_handoff_field("tests"), 6u);
  EXPECT_EQ(visit_handoff_field("Tests"), 9u);

  EXPECT_EQ(read_test_case_value(json(R"({"name":"t"})")).value().verifies, "");
  EXPECT_EQ(read_test_case_value(json(R"({"verifies":"v"})")).error().message,
            "missing field `name`");
}

TEST(HandoffJson, VerificationCommandsAndChecksAreRecordsInBothForms) {
  // The outer array fills the hand-off by position: two ids, three empty texts, then the
  // verification as sixth value. The three fields after it are left out and take their defaults.
  auto handoff = read_handoff_value(
      json(R"(["f","a","","","",{"commands":[["make test",127],{"command":"ls","exit_code":-1,)"
           R"("observation":"ok"}],"interactive":[["clicked"]]}])"));
  ASSERT_TRUE(handoff) << handoff.error().message;
  const auto& verification = handoff->verification;
  ASSERT_EQ(verification.commands.size(), 2u);
  EXPECT_EQ(verification.commands[0].exit_code, 127);
  // The positional command stopped after its exit code, so the observation is empty.
  EXPECT_EQ(verification.commands[0].observation, "");
  EXPECT_EQ(verification.commands[1].exit_code, -1);
  ASSERT_EQ(verification.interactive.size(), 1u);
  EXPECT_EQ(verification.interactive[0].observed, "");
  // Written back with every key.
  EXPECT_EQ(document::to_json(write_value(verification)).dump(),
            R"({"commands":[{"command":"make test","exit_code":127,"observation":""},)"
            R"({"command":"ls","exit_code":-1,"observation":"ok"}],)"
            R"("interactive":[{"action":"clicked","observed":""}]})");
  struct Case {
    std::string_view verification;
    std::string_view error;
  };
  // A command needs `command` and `exit_code`, and only the observation may be left out, so one
  // element is too few and four are too many. 2147483648 is one past the largest i32. An
  // observation of null is refused, though a missing one reads as empty.
  const Case cases[] = {
      {R"({"commands":[["make"]]})",
       "invalid length 1, expected struct VerificationCommand with 3 elements"},
      {R"({"commands":[["make",0,"",1]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"commands":[{"exit_code":0}]})", "missing field `command`"},
      {R"({"commands":[{}]})", "missing field `command`"},
      {R"({"commands":[{"command":"x","exit_code":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"commands":[{"command":"x","exit_code":0.0}]})",
       "invalid type: floating point `0.0`, expected i32"},
      {R"({"commands":[{"command":"x","exit_code":0,"observation":null}]})",
       "invalid type: unit value, expected a string"},
      {R"({"interactive":[{"observed":"o"}]})", "missing field `action`"},
      {R"({"interactive":[[]]})",
       "invalid length 0, expected struct InteractiveCheck with 2 elements"},
      {R"({"interactive":["x"]})", "invalid type: string \"x\", expected struct InteractiveCheck"},
  };
  for (const auto& c : cases) {
    auto read = read_handoff_verification_value(json(c.verification));
    ASSERT_FALSE(read) << c.verification;
    EXPECT_EQ(read.error().message, c.error) << c.verification;
  }
}

TEST(HandoffJson, FeedbackTestsAndDeviationsFromAValueTree) {
  // Each value is read twice, as skill feedback and as hand-off tests, with a separate outcome for
  // each.
  struct Case {
    std::string_view value;
    std::string_view feedback;  // "ok" or the error
    std::string_view tests;
  };
  // A key of one record is unknown to the other and is ignored there, which is why a bad
  // `deviations` still gives "ok" for tests. Arrays have no names to tell them apart: in
  // [true,[],[],1] feedback accepts three values and stops at the fourth, while tests already
  // fails on `true`, where it wants the `added` list. With `updated` before `added` in the text,
  // the error is still the one for `added`.
  const Case cases[] = {
      {"{}", "ok", "ok"},
      {"[]", "ok", "ok"},
      {R"({"deviations":null})", "invalid type: unit value, expected a sequence", "ok"},
      {R"({"suggested_fix":null,"coverage":null})", "ok", "ok"},
      {R"({"deviations":[{"step":"s"}]})", "missing field `reason`", "ok"},
      {R"({"deviations":[["s","r"]],"added":[["t.cpp",[["c","v"]]]]})", "ok", "ok"},
      {R"({"added":[{"cases":[]}]})", "ok", "missing field `file`"},
      {R"({"updated":[1],"added":7})", "ok", "invalid type: integer `7`, expected a sequence"},
      {R"([true,[],[],1])", "invalid length 4, expected fewer elements in array",
       "invalid type: boolean `true`, expected a sequence"},
      {R"([[],[],null,1])", "invalid type: sequence, expected a boolean",
       "invalid length 4, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct SkillFeedback",
       "invalid type: integer `7`, expected struct HandoffTests"},
  };
  for (const auto& c : cases) {
    auto feedback = read_skill_feedback_value(json(c.value));
    auto tests = read_handoff_tests_value(json(c.value));
    EXPECT_EQ(feedback ? "ok" : feedback.error().message, c.feedback) << c.value;
    EXPECT_EQ(tests ? "ok" : tests.error().message, c.tests) << c.value;
  }
  auto read =
      read_handoff_tests_value(json(R"({"added":[{"file":"a.cpp","cases":[{"name":"n"}]}]})"));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->added.size(), 1u);
  EXPECT_EQ(read->added[0].cases[0].name, "n");
  EXPECT_EQ(read_deviations_value(json(R"([{"reason":"r","step":"s"}])"))->front().step, "s");

  std::string text;
  // The function appends and does not replace, so the string is cleared before the next call.
  append_test_added_json({"a.cpp", {}}, text);
  EXPECT_EQ(text, R"({"file":"a.cpp","cases":[]})");
  text.clear();
  append_test_added_json({"b\"", {{"n", ""}, {"m", "v"}}}, text);
  EXPECT_EQ(text,
            R"({"file":"b\"","cases":[{"name":"n","verifies":""},{"name":"m","verifies":"v"}]})");
  // This form returns a tree whose dump puts `cases` before `file`, the reverse of the appended
  // text above; code that needs the declared order has to use the appending writer.
  EXPECT_EQ(test_added_value({"a.cpp", {{"n", "v"}}}).dump(),
            R"({"cases":[{"name":"n","verifies":"v"}],"file":"a.cpp"})");
  EXPECT_EQ(write_interactive_check_value({}).dump(), R"({"action":"","observed":""})");
}

TEST(HandoffJson, WritersKeepDeclarationOrderAndLeaveNothingOut) {
  std::string out;
  // The step's variant is written as a `kind` tag at the front of the same object, followed by
  // that variant's own fields.
  write_verification_step_json({VerificationStep::ShellCommand{"make test", 0}}, out);
  EXPECT_EQ(out, R"({"kind":"shell_command","cmd":"make test","expected_exit_code":0})");
  out.clear();
  write_verification_step_json({VerificationStep::AgentSupervise{"a", "t", "s"}}, out);
  EXPECT_EQ(out, R"({"kind":"agent_supervise","agent_id":"a","task":"t","success_criteria":"s"})");
  out.clear();
  write_deviation_json({"s", "r"}, out);
  EXPECT_EQ(out, R"({"step":"s","reason":"r"})");

  out.clear();
  // 1'500 ms after the epoch must appear as 00:00:01.500, with the trailing zeros of the
  // milliseconds kept.
  FeatureSnapshot snapshot{"/repo", "abc", "def",
                           base::TimePoint(std::chrono::milliseconds(1'500))};
  ASSERT_TRUE(write_feature_snapshot_json(snapshot, out));
  EXPECT_EQ(out, R"({"repo_toplevel":"/repo","stash_sha":"abc","head_sha":"def",)"
                 R"("taken_at":"1970-01-01T00:00:01.500Z"})");
  // The byte 0xff cannot occur in UTF-8, so this path has no JSON text. That is why this writer
  // returns a result, unlike the others in this test.
  snapshot.repo_toplevel = std::string("/bad\xff");
  EXPECT_EQ(write_feature_snapshot_json(snapshot, out).error().message,
            "path contains invalid UTF-8 characters");

  out.clear();
  Handoff handoff;
  handoff.feature_id = "f";
  handoff.agent_id = "a";
  handoff.tests.added = {{"t.cpp", {}}};
  write_handoff_json(handoff, out);
  // Empty texts and lists are written out, but the unset `coverage` gets no key inside `tests`,
  // not even a null.
  EXPECT_EQ(out,
            R"({"feature_id":"f","agent_id":"a","salient_summary":"","what_was_implemented_md":"",)"
            R"("what_was_left_undone_md":"","verification":{"commands":[],"interactive":[]},)"
            R"("tests":{"added":[{"file":"t.cpp","cases":[]}],"updated":[]},)"
            R"("discovered_issues":[],"skill_feedback":{"followed_procedure":false,)"
            R"("deviations":[],"suggested_changes":[]}})");
}

TEST(HandoffJson, DiagnosticTextNamesEveryFieldInOrder) {
  std::string out;
  // Quotes and line breaks are escaped. The expected text is a raw literal, so its \n is a
  // backslash and a letter, and the output stays on one line.
  debug_deviation({"step \"2\"", "line\nbreak"}, out);
  EXPECT_EQ(out, R"(Deviation { step: "step \"2\"", reason: "line\nbreak" })");
  out.clear();
  debug_skill_feedback({}, out);
  EXPECT_EQ(out,
            "SkillFeedback { followed_procedure: false, deviations: [], suggested_changes: [] }");
  out.clear();
  debug_skill_feedback({true, {{"a", "b"}, {"c", "d"}}, {"x", "y\x01"}}, out);
  EXPECT_EQ(out, R"(SkillFeedback { followed_procedure: true, deviations: [Deviation { step: "a", )"
                 R"(reason: "b" }, Deviation { step: "c", reason: "d" }], suggested_changes: )"
                 R"(["x", "y\u{1}"] })");
}

TEST(ModelCatalogJson, TiersAndKeys) {
  EXPECT_EQ(read_model_tier_json("\"balanced\"").value(), ModelTier::Balanced);
  // Spaces around the JSON string are skipped; they are not part of the variant name.
  EXPECT_EQ(read_model_tier_json(" \"custom\" ").value(), ModelTier::Custom);
  EXPECT_EQ(read_model_tier_json(R"({"fast":null})").value(), ModelTier::Fast);
  EXPECT_EQ(read_model_tier_json("\"Fast\"").error().message,
            "unknown variant `Fast`, expected one of `frontier`, `smart`, `balanced`, `fast`, "
            "`local`, `custom`");
  EXPECT_FALSE(read_model_tier_json("3"));
  EXPECT_FALSE(read_model_tier_json("\"fa"));
  // Places count from zero in the written key order, so `aliases`, last of twelve, is 11. An
  // unknown name gives nullopt here, where visit_handoff_field gives a number one past the end.
  EXPECT_EQ(visit_model_catalog_entry_field("aliases"), 11u);
  EXPECT_EQ(visit_model_catalog_entry_field("tier"), 3u);
  EXPECT_EQ(visit_model_catalog_entry_field("Tier"), std::nullopt);
}

}  // namespace
}  // namespace velmiros::types
