// Reading of the web section and of its Tavily and fetch records.
#include "velmiros/types/config/web.hpp"

namespace velmiros::types {

VELMIROS_RECORD_CODEC_DEFINITION(TavilySearchConfig)
VELMIROS_RECORD_CODEC_DEFINITION(WebFetchConfig)
VELMIROS_RECORD_CODEC_DEFINITION(WebConfig)

std::expected<TavilySearchConfig, ReadError> read_tavily_search_config(const Value& value) {
  return read_value<TavilySearchConfig>(value, kConfigReading);
}

std::expected<WebFetchConfig, ReadError> read_web_fetch_config(const Value& value) {
  return read_value<WebFetchConfig>(value, kConfigReading);
}

std::expected<WebConfig, ReadError> read_web_config(const Value& value) {
  return read_value<WebConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
