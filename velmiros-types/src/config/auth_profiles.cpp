// Reading of one auth profile.
#include "velmiros/types/config/auth_profiles.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(AuthProfile)

std::expected<AuthProfile, ReadError> read_auth_profile(const Value& value) {
  return read_value<AuthProfile>(value, kConfigReading);
}

}  // namespace velmiros::types
