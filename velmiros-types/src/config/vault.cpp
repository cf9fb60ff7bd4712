// Reading of `[vault]`.
#include "velmiros/types/config/vault.hpp"

namespace velmiros::types {

// Builds a VaultConfig from a parsed value under kConfigReading, or returns a ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(VaultConfig)

std::expected<VaultConfig, ReadError> read_vault_config(const Value& value) {
  return read_value<VaultConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
