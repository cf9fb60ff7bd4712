// The head record of a mission, its state with the rule of which state changes are allowed,
// and its two capability switches, with their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/mission/mission_error.hpp"
#include "vesk/mission/reading.hpp"

namespace vesk::mission {

enum class MissionState : std::uint8_t {
  AwaitingInput,
  Initializing,
  Running,
  Paused,
  OrchestratorTurn,
  Completed,
  Cancelled
};

}  // namespace vesk::mission

namespace vesk::memory {
template <>
struct EnumNames<vesk::mission::MissionState> {
  using S = vesk::mission::MissionState;
  static constexpr std::string_view name = "MissionState";
  static constexpr std::array<EnumEntry<S>, 7> entries{
      {{S::AwaitingInput, "awaiting_input", "AwaitingInput"},
       {S::Initializing, "initializing", "Initializing"},
       {S::Running, "running", "Running"},
       {S::Paused, "paused", "Paused"},
       {S::OrchestratorTurn, "orchestrator_turn", "OrchestratorTurn"},
       {S::Completed, "completed", "Completed"},
       {S::Cancelled, "cancelled", "Cancelled"}}};
};
template <>
inline constexpr bool kNameOrObjectEnum<vesk::mission::MissionState> = true;
}  // namespace vesk::memory

namespace vesk::mission {

// "running" ...
std::string_view mission_state_name(MissionState state);
// "Running" ...: the form inside messages.
std::string_view mission_state_display(MissionState state);
// Completed and cancelled missions are done; every other state is active.
bool mission_is_active(MissionState state);

// Absent is not false: a switch nobody set is left out when written.
struct MissionCapabilityFlags {
  std::optional<bool> coding_domain;
  std::optional<bool> auto_remediation;
  bool operator==(const MissionCapabilityFlags&) const = default;
};
VELMIROS_RECORD(MissionCapabilityFlags, coding_domain, auto_remediation)

struct Mission {
  std::string mission_id;
  std::string objective_md;
  MissionState state = MissionState::AwaitingInput;
  std::vector<std::string> milestone_ids;
  std::optional<std::filesystem::path> mission_root;
  TimePoint created_at{};
  std::optional<TimePoint> last_orchestrator_turn_at;
  MissionCapabilityFlags capability_flags;
  std::optional<std::uint32_t> expected_tool_calls;
  bool operator==(const Mission&) const = default;
};
VELMIROS_RECORD(Mission, mission_id, objective_md, state, milestone_ids, mission_root, created_at,
                last_orchestrator_turn_at, capability_flags, expected_tool_calls)
inline RecordRules velmiros_record_rules(const Mission*) {
  return {.required = {"mission_id", "objective_md", "state", "created_at"}};
}

// The mission as compact JSON text, keys in field order; fails only for a root that is not
// UTF-8, with kInvalidUtf8Path.
std::expected<std::string, MissionError> mission_to_json(const Mission& mission);
// The mission as a JSON value (keys in byte order), with the same failure.
std::expected<nlohmann::json, MissionError> mission_to_json_value(const Mission& mission);

// A refused state change.
struct MissionTransitionError {
  enum class Kind { InvalidTransition, TerminalState };
  Kind kind = Kind::InvalidTransition;
  MissionState from = MissionState::AwaitingInput;
  MissionState to = MissionState::AwaitingInput;
  // "invalid transition Running -> AwaitingInput" or "terminal state Completed cannot transition".
  std::string text() const;
};

// Allowed: a state to itself; awaiting_input to initializing or cancelled; initializing to
// running or cancelled; running to paused, orchestrator_turn, completed or cancelled; paused to
// running, orchestrator_turn or cancelled; orchestrator_turn to running, completed or cancelled.
std::expected<void, MissionTransitionError> check_mission_transition(MissionState from,
                                                                     MissionState to);

}  // namespace vesk::mission

namespace vesk::memory {
template <>
struct Codec<vesk::mission::MissionCapabilityFlags> {
  static std::expected<vesk::mission::MissionCapabilityFlags, ReadError> read(
      const Value& v, const velmiros::document::ReadOptions&);
  static Value write(const vesk::mission::MissionCapabilityFlags& flags,
                     const velmiros::document::WriteOptions&);
};
template <>
struct Codec<vesk::mission::Mission> {
  static std::expected<vesk::mission::Mission, ReadError> read(
      const Value& v, const velmiros::document::ReadOptions&);
  static Value write(const vesk::mission::Mission& mission,
                     const velmiros::document::WriteOptions&);
};
}  // namespace vesk::memory
