// Reading mission hand-offs and test cases.
#include "velmiros/types/orchestration/mission_handoff.hpp"

#include <array>
#include <atomic>

#include <nlohmann/json.hpp>

#include "velmiros/document/printed_form.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::types {
namespace {

// A value tree holds an object's members in ascending byte order of their keys.
constexpr ReadOptions kValueTreeReading{KeyOrder::Sorted, EnumForm::Named};

// Builds the object by hand so that name comes before verifies; the text and value forms of a test
// case both start from it.
nlohmann::ordered_json ordered_test_case(const TestCase& test) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = test.name;
  out["verifies"] = test.verifies;
  return out;
}

nlohmann::ordered_json ordered_test_added(const TestAdded& test) {
  nlohmann::ordered_json cases = nlohmann::ordered_json::array();
  // Cases keep their order in the vector, and a test without cases still gets an empty array.
  for (const auto& c : test.cases) cases.push_back(ordered_test_case(c));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["file"] = test.file;
  out["cases"] = std::move(cases);
  return out;
}

std::string compact(const nlohmann::ordered_json& value) {
  // Indent -1 puts everything on one line and false leaves non-ASCII characters unescaped. The
  // replace handler turns invalid UTF-8 into the replacement character, where the default handler
  // would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A written record's compact text, members in the order they were written.
std::string to_compact_json_in_order(const Value& value) {
  return compact(to_ordered_json(value));
}

}  // namespace

void append_test_case_json(const TestCase& test, std::string& out) {
  // The text is added to the end of out, so whatever the caller has already collected there stays.
  out += compact(ordered_test_case(test));
}

nlohmann::json test_case_value(const TestCase& test) {
  // Plain nlohmann::json sorts its keys, so the order set by the ordered object does not survive
  // this conversion.
  return nlohmann::json(ordered_test_case(test));
}

void append_test_added_json(const TestAdded& test, std::string& out) {
  out += compact(ordered_test_added(test));
}

nlohmann::json test_added_value(const TestAdded& test) {
  // Here the sorting shows: the text form has file before cases, the value form has cases before
  // file.
  return nlohmann::json(ordered_test_added(test));
}

void write_deviation_json(const Deviation& deviation, std::string& out) {
  out += to_compact_json_in_order(write_value(deviation, kJsonWriting));
}

void write_verification_step_json(const VerificationStep& step, std::string& out) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  // Each branch writes kind first, because the ordered object prints members in the order they
  // were added.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, VerificationStep::ShellCommand>) {
          value["kind"] = "shell_command";
          value["cmd"] = v.cmd;
          value["expected_exit_code"] = v.expected_exit_code;
        } else if constexpr (std::is_same_v<V, VerificationStep::BrowserFlow>) {
          value["kind"] = "browser_flow";
          value["url"] = v.url;
          value["success_criteria"] = v.success_criteria;
        } else {
          // This branch takes whatever is neither of the two types above. A further alternative
          // would land here too and would be labelled agent_supervise if it had the same three
          // members.
          value["kind"] = "agent_supervise";
          value["agent_id"] = v.agent_id;
          value["task"] = v.task;
          value["success_criteria"] = v.success_criteria;
        }
      },
      step.value);
  out += compact(value);
}

void write_handoff_json(const Handoff& handoff, std::string& out) {
  out += to_compact_json_in_order(write_value(handoff, kJsonWriting));
}

std::expected<void, JsonFormError> write_feature_snapshot_json(const FeatureSnapshot& snapshot,
                                                               std::string& out) {
  const std::string path_text = snapshot.repo_toplevel.string();
  // The path is checked before anything is built, since compact() would silently replace bad bytes
  // and so name a different path. On this error out is left untouched.
  if (!is_valid_utf8(path_text)) {
    return std::unexpected(JsonFormError{std::string(kInvalidPathInJson)});
  }
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["repo_toplevel"] = path_text;
  value["stash_sha"] = snapshot.stash_sha;
  value["head_sha"] = snapshot.head_sha;
  // Uses the same time text as the orchestration context, so a change to that format also changes
  // snapshots.
  value["taken_at"] = orchestration_timestamp_text(snapshot.taken_at);
  out += compact(value);
  return {};
}

nlohmann::json write_interactive_check_value(const InteractiveCheck& check) {
  // Two pairs that each start with a string make nlohmann::json build an object here, not an array
  // of arrays.
  return {{"action", check.action}, {"observed", check.observed}};
}

// Appends a readable one-line form for debugging, with both texts passed through printed_text.
// debug_skill_feedback uses it for each of its deviations.
void debug_deviation(const Deviation& deviation, std::string& out) {
  out += "Deviation { step: ";
  out += document::printed_text(deviation.step);
  out += ", reason: ";
  out += document::printed_text(deviation.reason);
  out += " }";
}

void debug_skill_feedback(const SkillFeedback& feedback, std::string& out) {
  out += "SkillFeedback { followed_procedure: ";
  out += feedback.followed_procedure ? "true" : "false";
  out += ", deviations: [";
  // The separator goes before each item except the first, so an empty list prints as [] and two
  // items have a single comma between them.
  for (std::size_t i = 0; i < feedback.deviations.size(); ++i) {
    if (i > 0) out += ", ";
    debug_deviation(feedback.deviations[i], out);
  }
  out += "], suggested_changes: [";
  for (std::size_t i = 0; i < feedback.suggested_changes.size(); ++i) {
    if (i > 0) out += ", ";
    out += document::printed_text(feedback.suggested_changes[i]);
  }
  out += "] }";
}

std::size_t visit_handoff_field(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kFields = {"feature_id",
                                                              "agent_id",
                                                              "salient_summary",
                                                              "what_was_implemented_md",
                                                              "what_was_left_undone_md",
                                                              "verification",
                                                              "tests",
                                                              "discovered_issues",
                                                              "skill_feedback"};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i] == key) return i;
  }
  // An unknown key gives 9, the size of the list, which must not be used as an index into it.
  return kFields.size();
}

std::expected<TestCase, ReadError> read_test_case_value(const Value& value) {
  return read_value<TestCase>(value, kValueTreeReading);
}

std::expected<Handoff, ReadError> read_handoff_value(const Value& value) {
  return read_value<Handoff>(value, kValueTreeReading);
}

std::expected<HandoffVerification, ReadError> read_handoff_verification_value(const Value& value) {
  return read_value<HandoffVerification>(value, kValueTreeReading);
}

std::expected<HandoffTests, ReadError> read_handoff_tests_value(const Value& value) {
  return read_value<HandoffTests>(value, kValueTreeReading);
}

std::expected<SkillFeedback, ReadError> read_skill_feedback_value(const Value& value) {
  return read_value<SkillFeedback>(value, kValueTreeReading);
}

std::expected<std::vector<Deviation>, ReadError> read_deviations_value(const Value& value) {
  return read_value<std::vector<Deviation>>(value, kValueTreeReading);
}

std::expected<std::vector<TestAdded>, ReadError> read_tests_added_value(const Value& value) {
  return read_value<std::vector<TestAdded>>(value, kValueTreeReading);
}

namespace {
// Process-wide hook that holds null until a reader has been installed, so users of
// handoff_issue_reader() have to expect null.
std::atomic<HandoffIssueReader> g_issue_reader{nullptr};
}  // namespace

void install_handoff_issue_reader(HandoffIssueReader reader) {
  // A later call replaces the earlier reader. The release store pairs with the acquire load below:
  // a thread that sees the new reader also sees what the installing thread wrote before this call.
  g_issue_reader.store(reader, std::memory_order_release);
}

HandoffIssueReader handoff_issue_reader() {
  return g_issue_reader.load(std::memory_order_acquire);
}

std::expected<std::vector<HandoffIssue>, ReadError> read_discovered_issues_value(
    const Value& value) {
  // Issues are read as HandoffIssue records, and one that cannot be read fails the call instead of
  // yielding a shorter list.
  return read_value<std::vector<HandoffIssue>>(value, kValueTreeReading);
}

VELMIROS_RECORD_CODEC_DEFINITION(TestCase)
VELMIROS_RECORD_CODEC_DEFINITION(TestAdded)
VELMIROS_RECORD_CODEC_DEFINITION(Deviation)
VELMIROS_RECORD_CODEC_DEFINITION(VerificationCommand)
VELMIROS_RECORD_CODEC_DEFINITION(InteractiveCheck)
VELMIROS_RECORD_CODEC_DEFINITION(HandoffVerification)
std::expected<HandoffTests, ReadError> ValueCodec<HandoffTests>::read(const Value& value,
                                                                      const ReadOptions& options) {
  return read_record<HandoffTests>(value, options);
}
// A coverage note nobody gave is left out, never written as null.
Value ValueCodec<HandoffTests>::write(const HandoffTests& tests, const WriteOptions& options) {
  Value out = write_record(tests, options);
  // Only an absent coverage is removed. A coverage that is present but empty stays in the output,
  // and the other entries keep their order.
  if (!tests.coverage) {
    std::erase_if(out.as_table(), [](const auto& entry) { return entry.first == "coverage"; });
  }
  return out;
}
VELMIROS_RECORD_CODEC_DEFINITION(SkillFeedback)
VELMIROS_RECORD_CODEC_DEFINITION(Handoff)

}  // namespace velmiros::types
