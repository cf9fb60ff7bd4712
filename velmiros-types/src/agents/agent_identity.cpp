// The stored form of an agent's identity.
#include "velmiros/types/agents/agent_identity.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::types {

std::string encode_agent_identity(const AgentIdentity& identity) {
  // Invalid UTF-8 in a member is replaced rather than thrown on: the row must still be written.
  return write_ordered_json(identity).dump(-1, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

VELMIROS_RECORD_CODEC_DEFINITION(AgentIdentity)

}  // namespace velmiros::types
