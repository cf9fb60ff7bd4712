// Reading of the `auth` section.
#include "velmiros/types/config/auth.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(AuthConfig)

std::expected<AuthConfig, ReadError> read_auth_config(const Value& value) {
  return read_value<AuthConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
