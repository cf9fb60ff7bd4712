// The fix-feature proposal payload: its reading, pretty text, strict check and the feature it
// adds.
#include "vesk/mission/fix_feature_payload.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/text/unicode_text.hpp"

namespace vesk::memory {
// Carries a fix-feature proposal from JSON text to a new pending feature. The codec serves both
// read_fix_feature_payload and fix_feature_payload_text. Reading checks the record's form only;
// validate_fix_feature_payload is the separate step that refuses blank ids, and
// fix_feature_from_payload does not repeat it, so it belongs before the conversion.
template <>
struct Codec<vesk::mission::MissionFixFeaturePayload> {
  static std::expected<vesk::mission::MissionFixFeaturePayload, ReadError> read(
      const Value& v, const velmiros::document::ReadOptions&) {
    return read_graph_record<vesk::mission::MissionFixFeaturePayload>(v);
  }
  static Value write(const vesk::mission::MissionFixFeaturePayload& p,
                     const velmiros::document::WriteOptions&) {
    return write_graph_record(p, {"fixes_assertion_id", "milestone", "source_feature_id"});
  }
};
}  // namespace vesk::memory

namespace vesk::mission {

std::expected<MissionFixFeaturePayload, ReadError> read_fix_feature_payload(std::string_view text) {
  return read_mission_json<MissionFixFeaturePayload>(text);
}

std::string fix_feature_payload_text(const MissionFixFeaturePayload& payload) {
  // The ordered JSON form keeps the members in field order, and the text is indented by two
  // spaces.
  return velmiros::document::to_ordered_json(mission_value(payload)).dump(2);
}

std::expected<void, MissionError> validate_fix_feature_payload(
    const MissionFixFeaturePayload& payload) {
  // Trimming serves the test alone: an id of blanks is refused, while one with blanks around it
  // passes and is kept unchanged.
  if (velmiros::text::trim_white_space(payload.mission_id).empty() ||
      velmiros::text::trim_white_space(payload.feature_id).empty()) {
    return std::unexpected(MissionError::invalid_input(std::string(kFixFeatureIdsRequired)));
  }
  return {};
}

Feature fix_feature_from_payload(const MissionFixFeaturePayload& payload) {
  Feature feature;
  feature.feature_id = payload.feature_id;
  feature.description = payload.description;
  feature.status = FeatureStatus::Pending;
  feature.milestone = payload.milestone;
  // The fix waits for the feature it came from, so that feature must be in the list given to
  // validate_feature_dag, which otherwise reports an unknown precondition.
  if (payload.source_feature_id) feature.preconditions.push_back(*payload.source_feature_id);
  feature.expected_behavior.emplace_back(kRemediationBehavior);
  return feature;
}

}  // namespace vesk::mission
