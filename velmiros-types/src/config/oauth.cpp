// Reading of the `oauth` section.
#include "velmiros/types/config/oauth.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(OAuthConfig)

std::expected<OAuthConfig, ReadError> read_o_auth_config(const Value& value) {
  return read_value<OAuthConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
