// Reading of the peer network section.
#include "velmiros/types/config/network.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(NetworkConfig)

std::expected<NetworkConfig, ReadError> read_network_config(const Value& value) {
  return read_value<NetworkConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
