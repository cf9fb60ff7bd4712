// Reading of `[web.searxng]`.
#include "velmiros/types/config/searxng.hpp"

namespace velmiros::types {

std::expected<SearxngSearchConfig, ReadError> read_searxng_search_config(const Value& value) {
  return read_value<SearxngSearchConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
