// Reading of `[canvas]`.
#include "velmiros/types/config/canvas.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(CanvasConfig)

std::expected<CanvasConfig, ReadError> read_canvas_config(const Value& value) {
  // A failed read yields only the ReadError; the caller must check before using the record.
  return read_value<CanvasConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
