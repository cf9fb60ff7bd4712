// The mission, feature, assertion and fix-feature records read from and written to JSON text,
// and the rule of mission state changes.
#include "vesk/mission/mission.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vesk/mission/assertion.hpp"
#include "vesk/mission/feature.hpp"
#include "vesk/mission/fix_feature_payload.hpp"

namespace vesk::mission {
namespace {

// Turns a read into one comparable string: the error message, or "(read)" if the text was
// accepted, so an unexpected success shows up as a plain mismatch. The record type must be named
// by the caller, as it can't be deduced from the text.
template <typename T>
std::string read_error(std::string_view text) {
  auto r = read_mission_json<T>(text);
  if (r) return "(read)";
  return r.error().message;
}

TEST(MissionRecordTest, MinimalObjectReadsWithDefaultsAndWritesBackItsFixedKeys) {
  // Keys may come in any order, null stands for an absent optional field, and the unknown key
  // "extra" is skipped with its nested value.
  auto m = read_mission_json<Mission>(
      R"({"created_at":"2025-03-01T10:15:00+02:00","state":"running","objective_md":"o",)"
      R"("mission_id":"m1","mission_root":null,"expected_tool_calls":null,"extra":{"x":[1]}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->state, MissionState::Running);
  EXPECT_FALSE(m->mission_root);
  // The writer uses field order and leaves out unset options, but writes the empty milestone list
  // and flags. The time is converted to UTC: 10:15 at +02:00 becomes 08:15Z.
  EXPECT_EQ(*mission_to_json(*m),
            R"({"mission_id":"m1","objective_md":"o","state":"running","milestone_ids":[],)"
            R"("created_at":"2025-03-01T08:15:00Z","capability_flags":{}})");
  // The same content as a JSON value dumps with its keys sorted, so only the order differs from
  // the text form above.
  EXPECT_EQ(mission_to_json_value(*m)->dump(),
            R"({"capability_flags":{},"created_at":"2025-03-01T08:15:00Z","milestone_ids":[],)"
            R"("mission_id":"m1","objective_md":"o","state":"running"})");
}

TEST(MissionRecordTest, OptionalFieldsFlagsAndFractionsRoundTrip) {
  // A record may also be an array with its fields by position, and a state may be an object whose
  // single key is the state name. The repeated milestone id is kept, since the list is not a set.
  auto m = read_mission_json<Mission>(
      R"(["m","o",{"paused":{}},["a","a"],"/w","2025-03-01T08:15:00.5Z",)"
      R"("2025-03-01T08:15:00.000250Z",{"auto_remediation":false,"coding_domain":null},7])");
  ASSERT_TRUE(m) << m.error().message;
  // Fractions are written in groups of three digits: .5 becomes .500, while .000250 needs all six.
  // A flag set to false is written, but a null flag is left out, so "off" and "not set" stay
  // distinct.
  EXPECT_EQ(*mission_to_json(*m),
            R"({"mission_id":"m","objective_md":"o","state":"paused","milestone_ids":["a","a"],)"
            R"("mission_root":"/w","created_at":"2025-03-01T08:15:00.500Z",)"
            R"("last_orchestrator_turn_at":"2025-03-01T08:15:00.000250Z",)"
            R"("capability_flags":{"auto_remediation":false},"expected_tool_calls":7})");
}

TEST(MissionRecordTest, RefusalsCarryTheReadersText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Missing fields are reported in field order, and only those without a default. The
  // three-element array therefore fails with length 5: positions 3 and 4 (milestone_ids and
  // mission_root) can be filled in, but created_at at position 5 can't. The number 4294967296 is
  // one above the largest u32. Flags may be absent but not null, and a repeated key is refused
  // even when both values are null.
  const Case cases[] = {
      {R"({"mission_id":"m","objective_md":"o","state":"running"})", "missing field `created_at`"},
      {R"({"objective_md":"o"})", "missing field `mission_id`"},
      {R"({"mission_id":"m","objective_md":"o","state":"Running","created_at":"2025-03-01T08:15:00Z"})",
       "unknown variant `Running`, expected one of `awaiting_input`, `initializing`, `running`, "
       "`paused`, `orchestrator_turn`, `completed`, `cancelled`"},
      {R"({"mission_id":"m","objective_md":"o","state":{},"created_at":"2025-03-01T08:15:00Z"})",
       "invalid value: map, expected map with a single key"},
      {R"({"mission_id":"m","objective_md":"o","state":"running","created_at":"2025-03-01T08:15:00Z","capability_flags":null})",
       "invalid type: unit value, expected struct MissionCapabilityFlags"},
      {R"({"mission_id":"m","objective_md":"o","state":"running","created_at":"2025-03-01T08:15:00Z","expected_tool_calls":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mission_id":"m","mission_root":null,"mission_root":null})",
       "duplicate field `mission_root`"},
      {R"(["m","o","running"])", "invalid length 5, expected struct Mission with 9 elements"},
      {R"("m")", "invalid type: string \"m\", expected struct Mission"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Mission>(c.text), c.error) << c.text;
  // Only the refusal of a numeric time is checked here, not its wording.
  EXPECT_NE(read_error<Mission>(
                R"({"mission_id":"m","objective_md":"o","state":"running","created_at":1})"),
            "(read)");
}

// The checks have an order that decides the message: staying in the same state is accepted first,
// even for a terminal state, then leaving a terminal state is refused, and only then does the
// table of allowed steps apply. So Cancelled to Cancelled passes, while Cancelled to Running gets
// the terminal message and not the "invalid transition" one.
TEST(MissionRecordTest, TransitionRuleAllowsTheTableAndNamesRefusalsByDisplayName) {
  using S = MissionState;
  struct Case {
    S from, to;
    const char* refusal;  // empty: allowed
  };
  const Case cases[] = {
      {S::Running, S::Running, ""},
      {S::Cancelled, S::Cancelled, ""},
      {S::AwaitingInput, S::Initializing, ""},
      {S::Paused, S::OrchestratorTurn, ""},
      {S::OrchestratorTurn, S::Completed, ""},
      {S::AwaitingInput, S::Running, "invalid transition AwaitingInput -> Running"},
      {S::Paused, S::Completed, "invalid transition Paused -> Completed"},
      {S::OrchestratorTurn, S::Paused, "invalid transition OrchestratorTurn -> Paused"},
      {S::Cancelled, S::Running, "terminal state Cancelled cannot transition"},
      {S::Completed, S::Paused, "terminal state Completed cannot transition"},
  };
  for (const auto& c : cases) {
    auto r = check_mission_transition(c.from, c.to);
    // An allowed change maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.refusal)
        << mission_state_name(c.from) << " -> " << mission_state_name(c.to);
  }
}

TEST(FeatureRecordTest, MinimalFeatureWritesItsListsAndStepsKeepTheirKindFirst) {
  // The steps give their kind in four ways: by name in an object, by name as the first array
  // element, by index in an object, and by index as the first array element. Index 0 is
  // shell_command and 1 is browser_flow. Keys that belong to another kind, such as url on a shell
  // command, are skipped.
  auto f = read_mission_json<Feature>(
      R"({"status":{"completed":null},"description":"d","feature_id":"f","priority":9,)"
      R"("verification_steps":[{"cmd":"true","kind":"shell_command","url":"x"},)"
      R"(["agent_supervise","a","t","s"],{"kind":1,"url":"u","success_criteria":"c"},)"
      R"([0,"false",1]],"expected_tool_calls":0})");
  ASSERT_TRUE(f) << f.error().message;
  // Whatever form a step was read from, it is written as an object with the kind's name first. The
  // first command gets the default exit code 0, and the last keeps its given 1. An
  // expected_tool_calls of 0 is written because it was given, which sets it apart from an absent
  // one.
  EXPECT_EQ(*feature_to_json(*f),
            R"({"feature_id":"f","description":"d","status":"completed","touches_files":[],)"
            R"("preconditions":[],"expected_behavior":[],"verification_steps":[)"
            R"({"kind":"shell_command","cmd":"true","expected_exit_code":0},)"
            R"({"kind":"agent_supervise","agent_id":"a","task":"t","success_criteria":"s"},)"
            R"({"kind":"browser_flow","url":"u","success_criteria":"c"},)"
            R"({"kind":"shell_command","cmd":"false","expected_exit_code":1}],)"
            R"("fulfills":[],"expected_tool_calls":0})");
  // In the JSON value, keys are sorted, so kind loses its first place and follows agent_id.
  EXPECT_EQ((*feature_to_json_value(*f))["verification_steps"][1].dump(),
            R"({"agent_id":"a","kind":"agent_supervise","success_criteria":"s","task":"t"})");
}

TEST(FeatureRecordTest, StepAndSnapshotRefusals) {
  struct Case {
    const char* steps;
    const char* error;
  };
  // For an array step, the kind is taken off before the elements are counted, so ["shell_command"]
  // has length 0 and ["browser_flow","u"] has length 1. An index past the last kind, 3, is an
  // invalid value, while -1 is an invalid type because an index must be unsigned. The exit code
  // 2147483648 is one above the largest i32. The repeated agent_id is reported ahead of the
  // missing task.
  const Case cases[] = {
      {R"([{"cmd":"x"}])", "missing field `kind`"},
      {R"([{"kind":"Shell_command","cmd":"x"}])",
       "unknown variant `Shell_command`, expected one of `shell_command`, `browser_flow`, "
       "`agent_supervise`"},
      {R"([{"kind":"browser_flow","url":"u"}])", "missing field `success_criteria`"},
      {R"([{"kind":"agent_supervise","agent_id":"a","agent_id":"b"}])",
       "duplicate field `agent_id`"},
      {R"([{"kind":"shell_command","cmd":"x","expected_exit_code":2147483648}])",
       "invalid value: integer `2147483648`, expected i32"},
      {R"([["shell_command"]])",
       "invalid length 0, expected struct variant VerificationStep::ShellCommand with 2 elements"},
      {R"([["browser_flow","u"]])",
       "invalid length 1, expected struct variant VerificationStep::BrowserFlow with 2 elements"},
      {R"([7])", "invalid type: integer `7`, expected internally tagged enum VerificationStep"},
      {R"([{"kind":3,"cmd":"x"}])",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"([{"kind":-1,"cmd":"x"}])", "invalid type: integer `-1`, expected variant identifier"},
      {R"([[true,"x"]])", "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    // The wrapper supplies the three fields a feature must have, so a failure can come only from
    // the steps.
    const std::string text =
        std::string(
            R"({"feature_id":"f","description":"d","status":"pending","verification_steps":)") +
        c.steps + "}";
    EXPECT_EQ(read_error<Feature>(text), c.error) << c.steps;
  }
  // A fault inside the nested snapshot surfaces with its own message, without naming the snapshot.
  EXPECT_EQ(
      read_error<Feature>(
          R"({"feature_id":"f","description":"d","status":"pending",)"
          R"("snapshot":{"repo_toplevel":"/r","stash_sha":"s","taken_at":"2025-01-01T00:00:00Z"}})"),
      "missing field `head_sha`");
  // The third position, status, has no default, so reading stops at length 2.
  EXPECT_EQ(read_error<Feature>(R"(["f","d"])"),
            "invalid length 2, expected struct Feature with 12 elements");
}

TEST(FeatureRecordTest, CreationRequestBecomesAPendingFeatureWithoutClientSetStatus) {
  // The request type has no status or skill_name field, so both keys are skipped like unknown
  // ones, and a client can't create a feature that is already completed.
  auto request = read_mission_json<CreateFeatureRequest>(
      R"({"feature_id":"f","description":"d","status":"completed","skill_name":"s","milestone":""})");
  ASSERT_TRUE(request);
  const Feature f = feature_from_request(*request);
  EXPECT_EQ(f.status, FeatureStatus::Pending);
  EXPECT_FALSE(f.skill_name);
  // An empty milestone stays an empty string here and is not turned into an absent one.
  EXPECT_EQ(f.milestone, std::optional<std::string>(""));
  EXPECT_EQ(
      read_error<CreateFeatureRequest>(R"({"feature_id":"f","description":"a","description":"b"})"),
      "duplicate field `description`");
  // The request's keys name its fields exactly; any other key is the eighth, skipped.
  const std::vector<std::pair<std::string_view, std::size_t>> keys = {{"feature_id", 0},
                                                                      {"description", 1},
                                                                      {"milestone", 2},
                                                                      {"touches_files", 3},
                                                                      {"preconditions", 4},
                                                                      {"expected_behavior", 5},
                                                                      {"expected_tool_calls", 6},
                                                                      {"Feature_id", 7},
                                                                      {" milestone", 7},
                                                                      {"status", 7},
                                                                      {"", 7}};
  // An unknown key yields index 7 and not an error, which is what lets extra keys pass. Case and
  // surrounding spaces count, so near misses land there too.
  for (const auto& [key, field] : keys) EXPECT_EQ(visit_create_feature_request_field(key), field);
}

TEST(AssertionRecordTest, ReadsDefaultsAndWritesFieldOrder) {
  // The null in fifth place is not written back, and failed_count comes out as 0 although no
  // number was given.
  auto a = read_mission_json<Assertion>(R"(["a","d",[],"pending",null])");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(
      assertion_to_json(*a),
      R"({"assertion_id":"a","description":"d","verification_steps":[],"state":"pending","failed_count":0})");
  // Key names are case-sensitive: "State" is skipped as unknown, which leaves the required state
  // missing.
  EXPECT_EQ(read_error<Assertion>(R"({"assertion_id":"a","description":"d","State":"passed"})"),
            "missing field `state`");
  // A count must be written as an integer; 1.0 is refused although its value is whole.
  EXPECT_EQ(read_error<Assertion>(
                R"({"assertion_id":"a","description":"d","state":"passed","failed_count":1.0})"),
            "invalid type: floating point `1.0`, expected u32");
}

TEST(FixFeaturePayloadTest, ReadsWritesPrettyAndBecomesARepairFeature) {
  // Spaces after the closing brace are accepted, and the unknown priority key is skipped.
  auto p = read_fix_feature_payload(
      R"({"description":"fix it","feature_id":"fix-a1","mission_id":"m","schema":"mission_fix_feature_v1",)"
      R"("milestone":null,"source_feature_id":"f1","priority":"high"}  )");
  ASSERT_TRUE(p) << p.error().message;
  // The pretty form indents by two spaces, follows field order, omits the null milestone and ends
  // without a newline.
  EXPECT_EQ(fix_feature_payload_text(*p),
            "{\n  \"schema\": \"mission_fix_feature_v1\",\n  \"mission_id\": \"m\",\n"
            "  \"feature_id\": \"fix-a1\",\n  \"description\": \"fix it\",\n"
            "  \"source_feature_id\": \"f1\"\n}");
  // The source feature becomes the repair's only precondition, which ties the repair to the
  // feature it came from.
  const Feature f = fix_feature_from_payload(*p);
  EXPECT_EQ(f.preconditions, std::vector<std::string>{"f1"});
  EXPECT_EQ(f.expected_behavior, std::vector<std::string>{std::string(kRemediationBehavior)});
  // Anything but whitespace after the object makes the whole text unreadable.
  EXPECT_FALSE(read_fix_feature_payload(
      R"({"schema":"s","mission_id":"m","feature_id":"f","description":"d"} x)"));
  // The first three positions are filled, so the missing description is reported as length 3.
  EXPECT_EQ(read_fix_feature_payload(R"(["s","m","f"])").error().message,
            "invalid length 3, expected struct MissionFixFeaturePayload with 7 elements");
  // Validation treats an id made only of spaces as missing. The payload is changed last because
  // the checks above use the original one.
  p->mission_id = "  ";
  EXPECT_EQ(validate_fix_feature_payload(*p).error(),
            MissionError::invalid_input(std::string(kFixFeatureIdsRequired)));
}

}  // namespace
}  // namespace vesk::mission
