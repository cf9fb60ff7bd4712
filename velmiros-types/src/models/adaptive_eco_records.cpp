// Writing of the adaptive-eco reports.
#include "velmiros/types/models/adaptive_eco_records.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::types {

// A record written straight into JSON keeps its order; JSON has no NaN or infinity, so such a
// rate is written as null.
nlohmann::ordered_json write_adaptive_eco_summary(const AdaptiveEcoSummary& summary) {
  return write_ordered_json(summary);
}

nlohmann::ordered_json write_adaptive_eco_replay_report(const AdaptiveEcoReplayReport& report) {
  return write_ordered_json(report);
}

VELMIROS_RECORD_CODEC_DEFINITION(AdaptiveEcoTurnSnapshot)
VELMIROS_RECORD_CODEC_DEFINITION(AdaptiveEcoSummary)
VELMIROS_RECORD_CODEC_DEFINITION(AdaptiveEcoReplayReport)

}  // namespace velmiros::types
