// Reading of the `pairing` section.
#include "velmiros/types/config/pairing.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(PairingConfig)

std::expected<PairingConfig, ReadError> read_pairing_config(const Value& value) {
  return read_value<PairingConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
