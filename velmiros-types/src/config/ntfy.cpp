// Reading of the ntfy channel section.
#include "velmiros/types/config/ntfy.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(NtfyConfig)

std::expected<NtfyConfig, ReadError> read_ntfy_config(const Value& value) {
  return read_value<NtfyConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
