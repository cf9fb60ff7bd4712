// Reading of one auth profile.
#include "velmiros/types/config/auth_profiles.hpp"

namespace velmiros::types {

std::expected<AuthProfile, ReadError> read_auth_profile(const Value& value) {
  return read_value<AuthProfile>(value, kConfigReading);
}

}  // namespace velmiros::types
