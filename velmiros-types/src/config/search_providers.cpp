// Reading of the Perplexity and Brave search settings.
#include "velmiros/types/config/search_providers.hpp"

namespace velmiros::types {

// Turns a parsed value into either of the two search provider records by handing it to the shared
// record reader under kConfigReading; a failed read comes back as a ReadError.
VELMIROS_RECORD_CODEC_DEFINITION(PerplexitySearchConfig)
VELMIROS_RECORD_CODEC_DEFINITION(BraveSearchConfig)

std::expected<PerplexitySearchConfig, ReadError> read_perplexity_search_config(const Value& value) {
  return read_value<PerplexitySearchConfig>(value, kConfigReading);
}

std::expected<BraveSearchConfig, ReadError> read_brave_search_config(const Value& value) {
  return read_value<BraveSearchConfig>(value, kConfigReading);
}

}  // namespace velmiros::types
