// The text of a "mission_fix_feature" improvement proposal: the repair feature that adopting
// the proposal adds to a mission.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/mission/feature.hpp"
#include "vesk/mission/mission_error.hpp"
#include "vesk/mission/reading.hpp"

namespace vesk::mission {

inline constexpr std::string_view kFixFeatureSchema = "mission_fix_feature_v1";
inline constexpr std::string_view kFixFeatureIdsRequired =
    "strict: mission_fix_feature payload requires mission_id and feature_id";
inline constexpr std::string_view kFixFeatureNotPayload =
    "mission_fix_feature payload is not MissionFixFeaturePayload JSON: ";
inline constexpr std::string_view kRemediationBehavior = "Implement remediation for prior failure";

struct MissionFixFeaturePayload {
  std::string schema;
  std::string mission_id;
  std::string feature_id;
  std::string description;
  std::optional<std::string> fixes_assertion_id;
  std::optional<std::string> milestone;
  std::optional<std::string> source_feature_id;
  bool operator==(const MissionFixFeaturePayload&) const = default;
};
VELMIROS_RECORD(MissionFixFeaturePayload, schema, mission_id, feature_id, description,
                fixes_assertion_id, milestone, source_feature_id)
inline RecordRules velmiros_record_rules(const MissionFixFeaturePayload*) {
  return {.required = {"schema", "mission_id", "feature_id", "description"}};
}

// Reads the proposal text; only white space may follow the record.
std::expected<MissionFixFeaturePayload, ReadError> read_fix_feature_payload(std::string_view text);
// Pretty text: two-space indent, optional fields left out when none.
std::string fix_feature_payload_text(const MissionFixFeaturePayload& payload);
// The strict validator's check: mission and feature ids not blank.
std::expected<void, MissionError> validate_fix_feature_payload(
    const MissionFixFeaturePayload& payload);
// The pending repair feature adopting the payload adds.
Feature fix_feature_from_payload(const MissionFixFeaturePayload& payload);

}  // namespace vesk::mission
