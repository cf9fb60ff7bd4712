// Reading of the `channels.webex` section.
#include "velmiros/types/config/webex.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(WebexConfig)

std::expected<WebexConfig, ReadError> read_webex_config(const Value& value) {
  return read_value<WebexConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
