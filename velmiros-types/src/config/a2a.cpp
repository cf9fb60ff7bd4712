// Reading of the `a2a` section and of its external agents.
#include "velmiros/types/config/a2a.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(ExternalAgent)
VELMIROS_RECORD_CODEC_DEFINITION(A2aConfig)

std::expected<A2aConfig, ReadError> read_a2a_config(const Value& value) {
  return read_value<A2aConfig>(value, kConfigReading);
}

std::expected<ExternalAgent, ReadError> read_external_agent(const Value& value) {
  return read_value<ExternalAgent>(value, kConfigReading);
}

}  // namespace velmiros::types
