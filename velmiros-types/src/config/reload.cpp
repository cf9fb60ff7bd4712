// Reading of the `reload` section.
#include "velmiros/types/config/reload.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(ReloadConfig)

std::expected<ReloadConfig, ReadError> read_reload_config(const Value& value) {
  return read_value<ReloadConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
