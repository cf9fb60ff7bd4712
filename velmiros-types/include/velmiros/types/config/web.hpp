// The `web` section: which engine web search uses, how long results stay in the shared cache,
// the settings of each engine, and the limits of web fetch with the exemptions from its guard
// against internal addresses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/search_providers.hpp"
#include "velmiros/types/config/searxng.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// The engine of web search; `auto` tries Tavily, Brave, Perplexity and SearXNG, then DuckDuckGo.
enum class WebSearchProvider { Brave, Tavily, Perplexity, DuckDuckGo, Searxng, Auto };

template <>
struct EnumTraits<WebSearchProvider> {
  static constexpr std::string_view name = "WebSearchProvider";
  static constexpr std::array<EnumEntry<WebSearchProvider>, 6> entries{{
      {WebSearchProvider::Brave, "brave", "Brave"},
      {WebSearchProvider::Tavily, "tavily", "Tavily"},
      {WebSearchProvider::Perplexity, "perplexity", "Perplexity"},
      {WebSearchProvider::DuckDuckGo, "duck_duck_go", "DuckDuckGo"},
      {WebSearchProvider::Searxng, "searxng", "Searxng"},
      {WebSearchProvider::Auto, "auto", "Auto"},
  }};
};

// `web.tavily`.
struct TavilySearchConfig {
  std::string api_key_env = "TAVILY_API_KEY";
  // Sent with each query as written.
  std::string search_depth = "basic";
  std::uint64_t max_results = 5;
  // Ask for a generated summary answer with the results.
  bool include_answer = true;

  bool operator==(const TavilySearchConfig&) const = default;
};
VELMIROS_RECORD(TavilySearchConfig, api_key_env, search_depth, max_results, include_answer)
inline RecordRules velmiros_record_rules(const TavilySearchConfig*) {
  return {.usize_fields = {"max_results"}};
}
VELMIROS_RECORD_CODEC(TavilySearchConfig)

// `web.fetch`: the limits of one fetch.
struct WebFetchConfig {
  // Characters of page text handed back.
  std::uint64_t max_chars = 50000;
  std::uint64_t max_response_bytes = 10485760;
  std::uint64_t timeout_secs = 30;
  // Turn a fetched HTML page into readable markdown text.
  bool readability = true;
  // Exemptions from the guard against internal addresses: a host name (any letter case),
  // "*.domain" for a domain and its subdomains, or a CIDR range. Kept unchecked here.
  std::vector<std::string> ssrf_allowed_hosts;

  bool operator==(const WebFetchConfig&) const = default;
};
VELMIROS_RECORD(WebFetchConfig, max_chars, max_response_bytes, timeout_secs, readability,
                ssrf_allowed_hosts)
inline RecordRules velmiros_record_rules(const WebFetchConfig*) {
  return {.usize_fields = {"max_chars", "max_response_bytes"}};
}
VELMIROS_RECORD_CODEC(WebFetchConfig)

struct WebConfig {
  WebSearchProvider search_provider = WebSearchProvider::Auto;
  // Lifetime of an entry of the cache shared by search and fetch; 0 is allowed.
  std::uint64_t cache_ttl_minutes = 15;
  BraveSearchConfig brave;
  TavilySearchConfig tavily;
  PerplexitySearchConfig perplexity;
  SearxngSearchConfig searxng;
  WebFetchConfig fetch;

  bool operator==(const WebConfig&) const = default;
};
VELMIROS_RECORD(WebConfig, search_provider, cache_ttl_minutes, brave, tavily, perplexity, searxng,
                fetch)
VELMIROS_RECORD_CODEC(WebConfig)

std::expected<TavilySearchConfig, ReadError> read_tavily_search_config(const Value& value);
std::expected<WebFetchConfig, ReadError> read_web_fetch_config(const Value& value);
std::expected<WebConfig, ReadError> read_web_config(const Value& value);

}  // namespace velmiros::types
