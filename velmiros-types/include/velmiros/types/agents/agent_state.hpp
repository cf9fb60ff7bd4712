// An agent's lifecycle state and its stored form in the `state` column of the agents table.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// Written in lower case in JSON and rows; printed by its name (`Running`) in replies and logs.
enum class AgentState { Created, Running, Suspended, Terminated, Crashed };

template <>
struct EnumTraits<AgentState> {
  static constexpr std::string_view name = "AgentState";
  static constexpr std::array<EnumEntry<AgentState>, 5> entries{{
      {AgentState::Created, "created", "Created"},
      {AgentState::Running, "running", "Running"},
      {AgentState::Suspended, "suspended", "Suspended"},
      {AgentState::Terminated, "terminated", "Terminated"},
      {AgentState::Crashed, "crashed", "Crashed"},
  }};
};

// The JSON string of the state's name: "running" with its quotes.
std::string encode_agent_state(AgentState state);
// Reads the column back from that JSON text.
std::expected<AgentState, ReadError> decode_agent_state(std::string_view text);

}  // namespace velmiros::types
