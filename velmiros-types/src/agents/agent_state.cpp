// The stored form of an agent's state.
#include "velmiros/types/agents/agent_state.hpp"

namespace velmiros::types {

std::string encode_agent_state(AgentState state) {
  return "\"" + std::string(written_name(state)) + "\"";
}

std::expected<AgentState, ReadError> decode_agent_state(std::string_view text) {
  return read_json_text<AgentState>(text);
}

}  // namespace velmiros::types
