// Web search: one configured provider (Brave, Tavily, Perplexity, a SearXNG instance or
// DuckDuckGo's HTML page) or the automatic chain that tries them in a fixed order, in front of
// the shared result cache. Each provider gives a success text for the model or an error text
// that names it; nothing is retried and errors are never cached.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/web/web_cache.hpp"
#include "velmiros/runtime/web/web_error.hpp"
#include "velmiros/types/config/web.hpp"

namespace velmiros::runtime::web {

using WebResult = std::expected<std::string, WebError>;

// One result read from DuckDuckGo's HTML page; title and URL are never empty.
struct DdgResult {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const DdgResult&) const = default;
};

// The results of a DuckDuckGo HTML result page, in page order, at most `max_results`.
std::vector<DdgResult> parse_ddg_results(std::string_view page, std::size_t max_results);
// The text between the first `start` and the first `end` after it.
std::optional<std::string_view> extract_between(std::string_view text, std::string_view start,
                                                std::string_view end);
// The fragment without tags, with seven entities decoded.
std::string strip_html_tags(std::string_view fragment);
// A form-encoded value decoded ("+" a space, "%XX" a byte), read as UTF-8.
std::string url_decode(std::string_view value);
// "Search results for '{query}':" and the numbered entries, each ending in an empty line.
std::string format_ddg_listing(std::string_view query, const std::vector<DdgResult>& results);

// The variable's value when it is set, valid Unicode and not empty.
std::optional<std::string> read_nonempty_env(const EnvLookup& env, std::string_view name);

inline constexpr std::string_view kSearchUserAgent = "Mozilla/5.0 (compatible; MarlquinAgent/0.1)";

// Where the fixed providers are reached; tests point them at local servers.
struct WebSearchEndpoints {
  std::string duckduckgo = "https://html.duckduckgo.com";
  std::string brave = "https://api.search.brave.com";
  std::string tavily = "https://api.tavily.com";
  std::string perplexity = "https://api.perplexity.ai";
};

class WebSearchEngine {
 public:
  WebSearchEngine(types::WebConfig config, SharedWebCache cache, WebSearchEndpoints endpoints = {},
                  EnvLookup env = process_env());

  // The cached text for the same query and count, else the configured provider's (or the
  // chain's) answer, stored on success.
  WebResult search(std::string_view query, std::uint64_t max_results,
                   std::stop_token stop = {}) const;

  // Tavily, Brave and Perplexity when their key variables are set, SearXNG when a URL is
  // configured, then DuckDuckGo; the first success ends the chain.
  WebResult search_auto(std::string_view query, std::uint64_t max_results,
                        std::stop_token stop = {}) const;
  WebResult search_duckduckgo(std::string_view query, std::uint64_t max_results,
                              std::stop_token stop = {}) const;
  WebResult search_brave(std::string_view query, std::uint64_t max_results,
                         std::stop_token stop = {}) const;
  WebResult search_tavily(std::string_view query, std::uint64_t max_results,
                          std::stop_token stop = {}) const;
  WebResult search_perplexity(std::string_view query, std::stop_token stop = {}) const;
  WebResult search_searxng(std::string_view query, std::uint64_t max_results,
                           std::optional<std::string> category, std::uint32_t page,
                           std::stop_token stop = {}) const;

  const types::WebConfig& config() const { return config_; }

 private:
  bool key_present(const std::string& variable) const;

  types::WebConfig config_;
  SharedWebCache cache_;
  WebSearchEndpoints endpoints_;
  EnvLookup env_;
};

}  // namespace velmiros::runtime::web
