// The settings of two web search providers, held in the `web` section as `web.perplexity` and
// `web.brave`. The API keys themselves never stand in the file: `api_key_env` names the
// environment variable that holds one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// Searches answered through Perplexity's chat-completion interface.
struct PerplexitySearchConfig {
  std::string api_key_env = "PERPLEXITY_API_KEY";
  std::string model = "sonar";

  bool operator==(const PerplexitySearchConfig&) const = default;
};
VELMIROS_RECORD(PerplexitySearchConfig, api_key_env, model)
VELMIROS_RECORD_CODEC(PerplexitySearchConfig)

// Searches through Brave Search; an empty filter is left out of the request.
struct BraveSearchConfig {
  std::string api_key_env = "BRAVE_API_KEY";
  std::uint64_t max_results = 5;  // usize
  std::string country;
  std::string search_lang;
  std::string freshness;

  bool operator==(const BraveSearchConfig&) const = default;
};
VELMIROS_RECORD(BraveSearchConfig, api_key_env, max_results, country, search_lang, freshness)
inline RecordRules velmiros_record_rules(const BraveSearchConfig*) {
  return {.usize_fields = {"max_results"}};
}
VELMIROS_RECORD_CODEC(BraveSearchConfig)

std::expected<PerplexitySearchConfig, ReadError> read_perplexity_search_config(const Value& value);
std::expected<BraveSearchConfig, ReadError> read_brave_search_config(const Value& value);

}  // namespace velmiros::types
