// Reading of `[web.searxng]`.
#include "velmiros/types/config/searxng.hpp"

namespace velmiros::types {

// Converts one parsed value into a SearxngSearchConfig under kConfigReading, and hands back a
// ReadError when that fails.
VELMIROS_RECORD_CODEC_DEFINITION(SearxngSearchConfig)

std::expected<SearxngSearchConfig, ReadError> read_searxng_search_config(const Value& value) {
  return read_value<SearxngSearchConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
