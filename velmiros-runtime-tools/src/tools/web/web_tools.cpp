// The web_search and web_fetch tools, through the kernel's engines or on their own.
#include "velmiros/runtime/tools/web/web_tools.hpp"

#include <chrono>

#include "tools/tool_input.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/http/web_http.hpp"
#include "velmiros/runtime/web/url_safety.hpp"
#include "velmiros/runtime/web/web_content.hpp"
#include "velmiros/runtime/web/web_fetch.hpp"
#include "velmiros/runtime/web/web_search.hpp"

namespace velmiros::runtime::tools {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::tool_runner");
  return log;
}

constexpr std::size_t kPlainFetchMaxBytes = 10485760;
constexpr std::size_t kPlainFetchKeptBytes = 50000;

}  // namespace

ToolResult web_search(const nlohmann::json& input, const ToolContext& context) {
  const std::uint64_t max_results = non_negative_member(input, "max_results").value_or(5);
  if (context.web) {
    auto found = context.web->search.search(string_member(input, "query").value_or(""),
                                            max_results, context.stop);
    if (!found) return std::unexpected(found.error().text());
    return std::move(*found);
  }
  auto query = string_member(input, "query");
  if (!query) return std::unexpected(std::string("Missing 'query' parameter"));
  logger().debug("Executing web search via DuckDuckGo HTML", {{"query", *query}});
  base::HttpRequest request;
  request.url = web::WebSearchEndpoints{}.duckduckgo + "/html/?" + web::form_query({{"q", *query}});
  request.headers = {{"User-Agent", std::string(web::kSearchUserAgent)}};
  request.timeout = std::chrono::seconds(15);
  request.stop = context.stop;
  request.max_redirects = 10;
  auto response = base::http_request(std::move(request));
  if (!response) return std::unexpected("Search request failed: " + response.error().message);
  const auto results = web::parse_ddg_results(
      web::decode_body_text(response->body, response->header("Content-Type").value_or("")),
      max_results);
  if (results.empty()) return "No results found for '" + *query + "'.";
  return web::wrap_external_content("duckduckgo-search", web::format_ddg_listing(*query, results));
}

ToolResult web_fetch(const nlohmann::json& input, const ToolContext& context) {
  if (context.web) {
    const nlohmann::json* headers = nullptr;
    if (input.is_object()) {
      if (auto found = input.find("headers"); found != input.end() && found->is_object()) {
        headers = &*found;
      }
    }
    auto fetched = context.web->fetch.fetch_url(string_member(input, "url").value_or(""),
                                                string_member(input, "method").value_or("GET"),
                                                headers, string_member(input, "body"),
                                                context.stop);
    if (!fetched) return std::unexpected(fetched.error().text());
    return std::move(*fetched);
  }
  auto url = string_member(input, "url");
  if (!url) return std::unexpected(std::string("Missing 'url' parameter"));
  auto checked = web::check_url_ssrf(*url, {});
  if (!checked) return std::unexpected(checked.error().text());
  base::HttpRequest request;
  request.url = checked->url;
  request.resolve = checked->resolve_entries();
  request.timeout = std::chrono::seconds(30);
  request.stop = context.stop;
  request.max_body_bytes = kPlainFetchMaxBytes;
  // Redirects would leave the gate behind: this road does not follow them.
  auto response = base::http_request(std::move(request));
  if (!response) {
    if (response.error().kind == base::HttpErrorKind::body_too_large) {
      const auto length = response.error().declared_length;
      return std::unexpected(
          "Response too large: " + (length > 0 ? std::to_string(length) : "more than 10485760") +
          " bytes (max 10MB)");
    }
    return std::unexpected("HTTP request failed: " + response.error().message);
  }
  std::string text = web::truncate_with_marker(
      web::decode_body_text(response->body, response->header("Content-Type").value_or("")),
      kPlainFetchKeptBytes, "bytes");
  return "HTTP " + web::status_text(response->status) + "\n\n" + text;
}

ToolHandler find_web_tool(std::string_view name) {
  if (name == "web_search") return &web_search;
  if (name == "web_fetch") return &web_fetch;
  return nullptr;
}

}  // namespace velmiros::runtime::tools
