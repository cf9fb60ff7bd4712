// Reading of the Gotify channel section.
#include "velmiros/types/config/gotify.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(GotifyConfig)

std::expected<GotifyConfig, ReadError> read_gotify_config(const Value& value) {
  return read_value<GotifyConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
