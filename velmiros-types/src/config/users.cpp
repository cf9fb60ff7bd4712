// Reading of one `[[users]]` entry.
#include "velmiros/types/config/users.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(UserConfig)

std::expected<UserConfig, ReadError> read_user_config(const Value& value) {
  return read_value<UserConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
