// Reading of the `channels.line` section.
#include "velmiros/types/config/line.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(LineConfig)

std::expected<LineConfig, ReadError> read_line_config(const Value& value) {
  return read_value<LineConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
