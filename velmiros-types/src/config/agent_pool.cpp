// Reading of an agent pool entry.
#include "velmiros/types/config/agent_pool.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(AgentPoolConfigEntry)

std::expected<AgentPoolConfigEntry, ReadError> read_agent_pool_config_entry(const Value& value) {
  return read_value<AgentPoolConfigEntry>(value, kConfigReading);
}

}  // namespace velmiros::types
