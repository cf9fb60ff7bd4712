// Reading of the `security` section.
#include "velmiros/types/config/security_shell_guards.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(SecurityShellGuards)

std::expected<SecurityShellGuards, ReadError> read_security_shell_guards(const Value& value) {
  return read_value<SecurityShellGuards>(value, kConfigReading);
}

}  // namespace velmiros::types
