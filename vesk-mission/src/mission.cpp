// The mission record's codec and JSON forms, and the rule of its state changes.
#include "vesk/mission/mission.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/text/utf8.hpp"

namespace vesk::mission {

// Writes missions as JSON, reads them back through the codecs, and holds the table of permitted
// state changes. Both writers refuse a mission whose root path is not valid UTF-8 before anything
// is converted. check_mission_transition only judges a change and alters no mission, so the caller
// applies the new state itself.
std::string_view mission_state_name(MissionState state) {
  return velmiros::document::written_name(state);
}

std::string_view mission_state_display(MissionState state) {
  return velmiros::document::printed_name(state);
}

// Every state but the two final ones counts as active, so a state added to the enumeration is
// active unless it is named here.
bool mission_is_active(MissionState state) {
  return state != MissionState::Completed && state != MissionState::Cancelled;
}

namespace {

// A mission without a root passes; the path is tested because JSON text must be UTF-8.
std::expected<void, std::string> check_root(const Mission& mission) {
  if (mission.mission_root && !velmiros::text::is_valid_utf8(mission.mission_root->string())) {
    return std::unexpected(std::string(kInvalidUtf8Path));
  }
  return {};
}

}  // namespace

std::expected<std::string, MissionError> mission_to_json(const Mission& mission) {
  if (auto ok = check_root(mission); !ok)
    return std::unexpected(MissionError::invalid_input(ok.error()));
  return vesk::memory::compact_text(mission_value(mission));
}

std::expected<nlohmann::json, MissionError> mission_to_json_value(const Mission& mission) {
  if (auto ok = check_root(mission); !ok)
    return std::unexpected(MissionError::invalid_input(ok.error()));
  return velmiros::document::to_json(mission_value(mission));
}

std::string MissionTransitionError::text() const {
  // The target state is left out of this message, since a final state refuses every other target
  // alike.
  if (kind == Kind::TerminalState) {
    return "terminal state " + std::string(mission_state_display(from)) + " cannot transition";
  }
  return "invalid transition " + std::string(mission_state_display(from)) + " -> " +
         std::string(mission_state_display(to));
}

std::expected<void, MissionTransitionError> check_mission_transition(MissionState from,
                                                                     MissionState to) {
  using S = MissionState;
  // This comes before the final-state test, so setting Completed on a completed mission succeeds
  // as a change of nothing.
  if (from == to) return {};
  if (!mission_is_active(from)) {
    return std::unexpected(
        MissionTransitionError{MissionTransitionError::Kind::TerminalState, from, to});
  }
  bool allowed = false;
  switch (from) {
    // A mission cannot skip a stage: going from AwaitingInput to Running is refused, as
    // Initializing must come between. No case leads back to AwaitingInput.
    case S::AwaitingInput:
      allowed = to == S::Initializing || to == S::Cancelled;
      break;
    case S::Initializing:
      allowed = to == S::Running || to == S::Cancelled;
      break;
    case S::Running:
      allowed =
          to == S::Paused || to == S::OrchestratorTurn || to == S::Completed || to == S::Cancelled;
      break;
    // A paused mission cannot be completed directly; it has to pass through Running or
    // OrchestratorTurn first.
    case S::Paused:
      allowed = to == S::Running || to == S::OrchestratorTurn || to == S::Cancelled;
      break;
    case S::OrchestratorTurn:
      allowed = to == S::Running || to == S::Completed || to == S::Cancelled;
      break;
    // A state without a case of its own leaves allowed false, so each change out of it is refused
    // until a case is added.
    default:
      break;
  }
  if (allowed) return {};
  return std::unexpected(
      MissionTransitionError{MissionTransitionError::Kind::InvalidTransition, from, to});
}

}  // namespace vesk::mission

namespace vesk::memory {

using vesk::mission::Mission;
using vesk::mission::MissionCapabilityFlags;

std::expected<MissionCapabilityFlags, ReadError> Codec<MissionCapabilityFlags>::read(
    const Value& v, const velmiros::document::ReadOptions&) {
  return read_graph_record<MissionCapabilityFlags>(v);
}

Value Codec<MissionCapabilityFlags>::write(const MissionCapabilityFlags& flags,
                                           const velmiros::document::WriteOptions&) {
  return write_graph_record(flags, {"coding_domain", "auto_remediation"});
}

std::expected<Mission, ReadError> Codec<Mission>::read(const Value& v,
                                                       const velmiros::document::ReadOptions&) {
  return read_graph_record<Mission>(v);
}

Value Codec<Mission>::write(const Mission& mission, const velmiros::document::WriteOptions&) {
  return write_graph_record(mission,
                            {"mission_root", "last_orchestrator_turn_at", "expected_tool_calls"});
}

}  // namespace vesk::memory
