// Reading of the `media` section.
#include "velmiros/types/config/media.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(MediaConfig)

std::expected<MediaConfig, ReadError> read_media_config(const Value& value) {
  return read_value<MediaConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
