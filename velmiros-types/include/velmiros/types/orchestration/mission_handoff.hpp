// The hand-off a worker agent files when it finishes a mission feature, with its tests, test
// cases, deviations and skill feedback, read from the JSON arguments of the mission tool; the
// added tests are also written, as compact text and as a JSON value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/config/json_form.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct TestCase {
  std::string name;
  std::string verifies;
};
VELMIROS_RECORD(TestCase, name, verifies)
VELMIROS_RECORD_CODEC(TestCase)
inline RecordRules velmiros_record_rules(const TestCase*) {
  return {.required = {"name"}};
}

// One test file a worker added and the cases in it; written with both members, always.
struct TestAdded {
  std::string file;
  std::vector<TestCase> cases;
};
VELMIROS_RECORD(TestAdded, file, cases)
VELMIROS_RECORD_CODEC(TestAdded)
inline RecordRules velmiros_record_rules(const TestAdded*) {
  return {.required = {"file"}};
}

// Where a worker left the procedure it followed, and why.
struct Deviation {
  std::string step;
  std::string reason;
};
VELMIROS_RECORD(Deviation, step, reason)
VELMIROS_RECORD_CODEC(Deviation)
inline RecordRules velmiros_record_rules(const Deviation*) {
  return {.required = {"step", "reason"}};
}

// One command a worker ran to verify its work: the command, its exit status (any value is
// stored as it came) and what the worker saw in the result.
struct VerificationCommand {
  std::string command;
  std::int32_t exit_code = 0;
  std::string observation;
};
VELMIROS_RECORD(VerificationCommand, command, exit_code, observation)
VELMIROS_RECORD_CODEC(VerificationCommand)
inline RecordRules velmiros_record_rules(const VerificationCommand*) {
  return {.required = {"command", "exit_code"}};
}

// One interactive check of a hand-off's verification: what was done and what was seen.
struct InteractiveCheck {
  std::string action;
  std::string observed;
};
VELMIROS_RECORD(InteractiveCheck, action, observed)
VELMIROS_RECORD_CODEC(InteractiveCheck)
inline RecordRules velmiros_record_rules(const InteractiveCheck*) {
  return {.required = {"action"}};
}

struct HandoffVerification {
  std::vector<VerificationCommand> commands;
  std::vector<InteractiveCheck> interactive;
};
VELMIROS_RECORD(HandoffVerification, commands, interactive)
VELMIROS_RECORD_CODEC(HandoffVerification)

struct HandoffTests {
  std::vector<TestAdded> added;
  std::vector<std::string> updated;
  std::optional<std::string> coverage;
};
VELMIROS_RECORD(HandoffTests, added, updated, coverage)
VELMIROS_RECORD_CODEC(HandoffTests)

struct SkillFeedback {
  bool followed_procedure = false;
  std::vector<Deviation> deviations;
  std::vector<std::string> suggested_changes;
};
VELMIROS_RECORD(SkillFeedback, followed_procedure, deviations, suggested_changes)
VELMIROS_RECORD_CODEC(SkillFeedback)

// One discovered issue as the hand-off gave it: the mission records (a layer above) read it as
// their issue record and keep it in the form that record's writer gives it.
struct HandoffIssue {
  Value value;
};

// Reads one issue as the mission records' issue record and gives back its written form. The
// mission records install it when the kernel starts, so that an issue is judged where it
// stands in the hand-off, before the fields after it.
using HandoffIssueReader = std::expected<Value, ReadError> (*)(const Value& issue);
void install_handoff_issue_reader(HandoffIssueReader reader);
HandoffIssueReader handoff_issue_reader();

}  // namespace velmiros::types

namespace velmiros::document {
// Read by the installed issue reader; carried unchanged, with its member order, repeated keys
// and positions, where none is installed.
template <>
struct ValueCodec<types::HandoffIssue> {
  static std::expected<types::HandoffIssue, ReadError> read(const Value& v, const ReadOptions&) {
    if (const auto reader = types::handoff_issue_reader()) {
      auto written = reader(v);
      if (!written) return std::unexpected(std::move(written.error()));
      return types::HandoffIssue{std::move(*written)};
    }
    return types::HandoffIssue{v};
  }
  static Value write(const types::HandoffIssue& issue, const WriteOptions&) { return issue.value; }
};
}  // namespace velmiros::document

namespace velmiros::types {

struct Handoff {
  std::string feature_id;
  std::string agent_id;
  std::string salient_summary;
  std::string what_was_implemented_md;
  std::string what_was_left_undone_md;
  HandoffVerification verification;
  HandoffTests tests;
  std::vector<HandoffIssue> discovered_issues;
  SkillFeedback skill_feedback;
};
VELMIROS_RECORD(Handoff, feature_id, agent_id, salient_summary, what_was_implemented_md,
                what_was_left_undone_md, verification, tests, discovered_issues, skill_feedback)
VELMIROS_RECORD_CODEC(Handoff)
inline RecordRules velmiros_record_rules(const Handoff*) {
  return {.required = {"feature_id", "agent_id"}};
}

// Compact JSON text appended to `out`, and the JSON value: "name" and "verifies"; "file" and
// "cases" (an empty list as []).
void append_test_case_json(const TestCase& test, std::string& out);
nlohmann::json test_case_value(const TestCase& test);
void append_test_added_json(const TestAdded& test, std::string& out);
// {"action", "observed"}, both always written.
nlohmann::json write_interactive_check_value(const InteractiveCheck& check);
nlohmann::json test_added_value(const TestAdded& test);

// How a feature's work is verified: a shell command with its expected exit code, a browser flow,
// or a supervising agent's task; written with `kind` first.
struct VerificationStep {
  struct ShellCommand {
    std::string cmd;
    std::int32_t expected_exit_code = 0;
  };
  struct BrowserFlow {
    std::string url;
    std::string success_criteria;
  };
  struct AgentSupervise {
    std::string agent_id;
    std::string task;
    std::string success_criteria;
  };
  std::variant<ShellCommand, BrowserFlow, AgentSupervise> value;
};

// The git snapshot taken of a feature's workspace.
struct FeatureSnapshot {
  std::filesystem::path repo_toplevel;
  std::string stash_sha;
  std::string head_sha;
  base::TimePoint taken_at{};
};

// Compact JSON text appended to `out`, members in declaration order, nothing left out.
void write_deviation_json(const Deviation& deviation, std::string& out);
void write_verification_step_json(const VerificationStep& step, std::string& out);
void write_handoff_json(const Handoff& handoff, std::string& out);
// `taken_at` in RFC 3339 with "Z" and as few fraction digits (0, 3, 6, 9) as it needs; a path
// that is not UTF-8 fails with kInvalidPathInJson.
std::expected<void, JsonFormError> write_feature_snapshot_json(const FeatureSnapshot& snapshot,
                                                               std::string& out);

// The diagnostic text of a deviation and of skill feedback: the record name, then each field as
// name and value in declaration order; texts quoted and escaped, lists in brackets, nested records
// in the same form. For logs only; nothing reads it back.
void debug_deviation(const Deviation& deviation, std::string& out);
void debug_skill_feedback(const SkillFeedback& feedback, std::string& out);

// The position of the Handoff field a key names (0 to 8), or 9 for any other key.
std::size_t visit_handoff_field(std::string_view key);

// Readers of a value tree: members in ascending byte order of their keys.
std::expected<TestCase, ReadError> read_test_case_value(const Value& value);
std::expected<Handoff, ReadError> read_handoff_value(const Value& value);
std::expected<HandoffVerification, ReadError> read_handoff_verification_value(const Value& value);
std::expected<HandoffTests, ReadError> read_handoff_tests_value(const Value& value);
std::expected<SkillFeedback, ReadError> read_skill_feedback_value(const Value& value);
std::expected<std::vector<Deviation>, ReadError> read_deviations_value(const Value& value);
std::expected<std::vector<TestAdded>, ReadError> read_tests_added_value(const Value& value);
// The elements of a JSON array, in order, handed on as they came.
std::expected<std::vector<HandoffIssue>, ReadError> read_discovered_issues_value(
    const Value& value);

}  // namespace velmiros::types
