// Reading of the browser section.
#include "velmiros/types/config/browser.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(BrowserConfig)

std::expected<BrowserConfig, ReadError> read_browser_config(const Value& value) {
  return read_value<BrowserConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
