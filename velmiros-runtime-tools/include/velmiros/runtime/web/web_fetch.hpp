// Web fetch: one HTTP request to a URL that passed the URL safety gate (every redirect hop
// passes it too, and each request connects to the addresses the gate checked), the body turned
// into markdown when it is an HTML page, cut to the configured length and wrapped as untrusted
// outside content. GET answers are cached unless the caller sent headers of its own, so a page
// fetched with one caller's credentials is never served to another.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/web/web_cache.hpp"
#include "velmiros/runtime/web/web_search.hpp"
#include "velmiros/types/config/web.hpp"

namespace velmiros::runtime::web {

inline constexpr std::string_view kFetchProduct = "marlquin/0.3.48";

class WebFetchEngine {
 public:
  WebFetchEngine(types::WebFetchConfig config, SharedWebCache cache);

  // "HTTP {status}", two line feeds and the enveloped text, for any status; an error text when
  // the gate refuses, the request fails or the body is too large. `headers` (string members
  // only) and `body` are sent as given.
  WebResult fetch_url(std::string_view url, std::string_view method, const nlohmann::json* headers,
                      const std::optional<std::string>& body, std::stop_token stop = {}) const;

  const types::WebFetchConfig& config() const { return config_; }

 private:
  types::WebFetchConfig config_;
  SharedWebCache cache_;
};

// The kernel's web engines, built once at boot around one cache.
struct WebToolsContext {
  WebSearchEngine search;
  WebFetchEngine fetch;
};

std::shared_ptr<const WebToolsContext> make_web_tools_context(const types::WebConfig& config,
                                                              WebSearchEndpoints endpoints = {},
                                                              EnvLookup env = process_env());

}  // namespace velmiros::runtime::web
