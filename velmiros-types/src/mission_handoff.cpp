// Reading mission hand-offs and test cases.
#include "velmiros/types/mission_handoff.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace velmiros::types {

// Reads hand-off records out of an already parsed Value and maps hand-off keys to their positions.
// The read functions all call read_value with kTextReading and differ only in the type they ask
// for, so a failure comes back as a ReadError and never as a half-filled record. The key lookup
// stands apart from them and returns a position from 0 to 8, or 9 for an unknown key.
std::size_t visit_handoff_field(std::string_view key) {
  // A key's place in this list is the number returned, so moving an entry changes the result for
  // each key after it.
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
  // No match gives the list's size, 9, which is one past the last valid position.
  return kFields.size();
}

std::expected<TestCase, ReadError> read_test_case_value(const Value& value) {
  return read_value<TestCase>(value, kTextReading);
}

std::expected<Handoff, ReadError> read_handoff_value(const Value& value) {
  return read_value<Handoff>(value, kTextReading);
}

std::expected<HandoffVerification, ReadError> read_handoff_verification_value(const Value& value) {
  return read_value<HandoffVerification>(value, kTextReading);
}

std::expected<HandoffTests, ReadError> read_handoff_tests_value(const Value& value) {
  return read_value<HandoffTests>(value, kTextReading);
}

std::expected<SkillFeedback, ReadError> read_skill_feedback_value(const Value& value) {
  return read_value<SkillFeedback>(value, kTextReading);
}

std::expected<std::vector<nlohmann::json>, ReadError> read_discovered_issues_value(
    const Value& value) {
  // Each issue stays a plain JSON value instead of being read into a record type.
  return read_value<std::vector<nlohmann::json>>(value, kTextReading);
}

VELMIROS_RECORD_CODEC_DEFINITION(TestCase)
VELMIROS_RECORD_CODEC_DEFINITION(HandoffVerification)
VELMIROS_RECORD_CODEC_DEFINITION(HandoffTests)
VELMIROS_RECORD_CODEC_DEFINITION(SkillFeedback)
VELMIROS_RECORD_CODEC_DEFINITION(Handoff)

}  // namespace velmiros::types
