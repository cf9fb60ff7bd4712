// The display texts of a turn's phases, warnings and statuses.
#include "vesk/runtime/runtime/turn_records.hpp"

#include <fmt/format.h>

#include <array>

namespace vesk::runtime {

// Renders a turn's phases, warnings and statuses as text; the warning text takes its phase name
// from the table here. The table is indexed by the phase's number, so its order has to match the
// enum and that number has to lie in 0 to 6.
std::string_view turn_write_phase_name(TurnWritePhase phase) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "EpisodeWrite",     "FitnessWriteBack", "ExtractionPass",     "PatternPersistence",
      "PersonaEvolution", "ExportRefresh",    "RuntimeStatePersist"};
  return kNames[static_cast<std::size_t>(phase)];
}

std::string turn_warning_debug_text(const TurnWarning& warning) {
  // Dumping the message as JSON quotes it and escapes its quotes and line breaks, which keeps the
  // text on one line.
  return fmt::format("TurnWarning {{ phase: {}, error: {} }}", turn_write_phase_name(warning.phase),
                     nlohmann::json(warning.message).dump());
}

std::string turn_status_text(const TurnStatus& status) {
  switch (status.kind) {
    case TurnStatus::Kind::Ok:
      return "Ok";
    case TurnStatus::Kind::StepLimitExceeded:
      return fmt::format("StepLimitExceeded {{ steps_executed: {} }}", status.steps_executed);
    case TurnStatus::Kind::GraphMemoryDisabled:
      return "GraphMemoryDisabled";
  }
  return "Ok";
}

}  // namespace vesk::runtime
