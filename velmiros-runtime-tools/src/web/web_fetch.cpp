// The web fetch engine: one gated request, the page as markdown, cut and wrapped, cached.
#include "velmiros/runtime/web/web_fetch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/http/web_http.hpp"
#include "velmiros/runtime/web/url_safety.hpp"
#include "velmiros/runtime/web/web_content.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::web {
namespace {

// Fetches one address and returns its status line and text, wrapped as outside content. fetch_url
// checks the address, looks in the cache, builds and sends the request, then decodes, converts,
// cuts and wraps the body in that order. The helpers before it fill in the request and turn a
// transport error into words; each redirect passes the same address check as the first URL.
// make_web_tools_context builds the fetch and search engines around one shared cache.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::web_fetch");
  return log;
}

// A line break would end the header early and let the rest of the value be read as a further
// header.
bool is_header_text(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Leaves printable ASCII without space and colon, since the colon separates a name from its value.
bool is_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != ':';
  });
}

// The Content-Type value when it is visible ASCII and tabs only.
std::string content_type_of(const base::HttpResponse& response) {
  auto value = response.header("Content-Type");
  if (!value) return {};
  const bool plain = std::ranges::all_of(*value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte < 0x7F);
  });
  // An unusable value counts as absent, so looks_like_html then goes by the body alone.
  return plain ? *value : std::string();
}

// The caller's string headers, each a valid name and text; the refusal of the first that is not.
std::expected<void, WebError> add_caller_headers(base::HttpRequest& request,
                                                 const nlohmann::json& headers) {
  for (const auto& [name, value] : headers.items()) {
    // Numbers, booleans, null and nested values are skipped without an error; only a string with a
    // bad name or text refuses the request.
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (!is_header_name(name) || !is_header_text(text)) {
      return std::unexpected(
          WebError::of(WebErrorKind::InvalidInput, "HTTP request failed: invalid header " + name));
    }
    request.headers.push_back({name, text});
  }
  return {};
}

// The body as given; one that opens like JSON is sent as JSON.
void add_body(base::HttpRequest& request, const std::string& body) {
  const auto first = body.find_first_not_of(" \t\n\r\f\v");
  // Only the first byte after white space is looked at; the body is not parsed, so "[x" is
  // labelled JSON too.
  if (first != std::string::npos && (body[first] == '{' || body[first] == '[')) {
    request.headers.push_back({"Content-Type", "application/json"});
  }
  request.body = body;
}

// The configuration's limits, and every redirect checked like the first address.
void apply_fetch_limits(base::HttpRequest& request, const types::WebFetchConfig& config,
                        std::stop_token stop) {
  const auto timeout = std::chrono::seconds(config.timeout_secs);
  request.timeout = timeout;
  request.connect_timeout = timeout;  // the one limit covers the connection too
  request.stop = std::move(stop);
  request.max_body_bytes =
      config.max_response_bytes == 0 ? 1 : static_cast<std::size_t>(config.max_response_bytes);
  request.max_redirects = 10;
  // The callback owns its copy of the host list, so it does not depend on the lifetime of config.
  const auto allowed = config.ssrf_allowed_hosts;
  request.on_redirect = [allowed](const base::HttpRedirect& redirect,
                                  base::HttpRequest& next) -> std::expected<void, base::HttpError> {
    auto hop = check_url_ssrf(redirect.location, allowed);
    // The refusal travels as a transport error of its own kind, which fetch_failure_text passes on
    // word for word.
    if (!hop) return std::unexpected(base::HttpError::redirect_refusal(hop.error().text()));
    // Each hop needs the entries of its own check; those from the hop before belong to the earlier
    // address.
    next.resolve = hop->resolve_entries();
    return {};
  };
}

std::string fetch_failure_text(const base::HttpError& error, std::uint64_t max_response_bytes,
                               bool answered) {
  switch (error.kind) {
    case base::HttpErrorKind::redirect_refused:
      return error.message;
    case base::HttpErrorKind::body_too_large:
      // A positive declared length is quoted as the size. Without one the total is unknown, and
      // the message can only say that the limit was passed.
      if (error.declared_length > 0) {
        return "Response too large: " + std::to_string(error.declared_length) + " bytes (max " +
               std::to_string(max_response_bytes) + ")";
      }
      return "Response too large: more than " + std::to_string(max_response_bytes) +
             " bytes (max " + std::to_string(max_response_bytes) + ")";
    default:
      // After the head the request had its answer: what failed is the read of its body.
      return (answered ? "Failed to read response body: " : "HTTP request failed: ") +
             error.message;
  }
}

}  // namespace

// A null cache becomes one with a time to live of zero, which stores nothing, so fetch_url can use
// cache_ without a null test.
WebFetchEngine::WebFetchEngine(types::WebFetchConfig config, SharedWebCache cache)
    : config_(std::move(config)),
      cache_(cache ? std::move(cache) : std::make_shared<WebCache>(std::chrono::nanoseconds(0))) {}

WebResult WebFetchEngine::fetch_url(std::string_view url, std::string_view method,
                                    const nlohmann::json* headers,
                                    const std::optional<std::string>& body,
                                    std::stop_token stop) const {
  const std::string upper = text::unicode_upper(method);
  // The check stands before the cache lookup, so a stored page is not handed out for an address
  // that is now refused.
  auto checked = check_url_ssrf(url, config_.ssrf_allowed_hosts);
  if (!checked) return std::unexpected(checked.error());
  // The "fetch:" prefix keeps these keys apart from the "search:" keys in the shared cache.
  const std::string key = "fetch:" + upper + ":" + std::string(url);
  const bool given_headers = headers != nullptr && headers->is_object() && !headers->empty();
  const bool cacheable = upper == "GET" && !given_headers;
  if (cacheable) {
    if (auto hit = cache_->get(key)) {
      logger().debug("Fetch cache hit", {{"url", base::url_for_log(url)}});
      return *hit;
    }
  }

  base::HttpRequest request;
  // Any method outside this list is sent as GET.
  request.method = upper == "POST" || upper == "PUT" || upper == "PATCH" || upper == "DELETE"
                       ? upper
                       : std::string("GET");
  // The request uses the URL that came back from the check, while the cache key and the envelope
  // keep the caller's spelling.
  request.url = checked->url;
  request.resolve = checked->resolve_entries();
  request.headers.push_back(
      {"User-Agent", "Mozilla/5.0 (compatible; " + std::string(kFetchProduct) + ")"});
  if (given_headers) {
    if (auto added = add_caller_headers(request, *headers); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  if (body) add_body(request, *body);
  apply_fetch_limits(request, config_, std::move(stop));
  // on_head writes through a reference to this local, so it must outlive the http_request call
  // below. It stays false when no response head arrived.
  bool answered = false;
  request.on_head = [&answered](int, const std::vector<base::HttpHeader>&) { answered = true; };

  auto response = base::http_request(std::move(request));
  if (!response) {
    return std::unexpected(
        WebError::of(WebErrorKind::Transport,
                     fetch_failure_text(response.error(), config_.max_response_bytes, answered)));
  }
  const std::string content_type = content_type_of(*response);
  std::string text = decode_body_text(response->body, content_type);
  if (upper == "GET" && config_.readability && looks_like_html(content_type, text)) {
    std::string markdown = html_to_markdown(text);
    // A page whose markdown comes out blank keeps its decoded source, so the caller still gets
    // something to read.
    if (!text::trim_white_space(markdown).empty()) text = std::move(markdown);
  }
  // Cutting comes before wrapping; the other way round a long page would lose the closing marker
  // of its envelope.
  text =
      truncate_with_marker(std::move(text), static_cast<std::size_t>(config_.max_chars), "chars");
  std::string result =
      "HTTP " + status_text(response->status) + "\n\n" + wrap_external_content(url, text);
  // The whole finished text is stored, status line and envelope included, so a hit returns it
  // without further work.
  if (cacheable) cache_->put(key, result);
  return result;
}

std::shared_ptr<const WebToolsContext> make_web_tools_context(const types::WebConfig& config,
                                                              WebSearchEndpoints endpoints,
                                                              EnvLookup env) {
  // Bounded so that the seconds cannot overflow: a century is as good as forever here.
  const std::uint64_t minutes = std::min<std::uint64_t>(config.cache_ttl_minutes, 52'560'000);
  // The largest value is 52,560,000 * 60 = 3,153,600,000 seconds, about 3.15e18 nanoseconds, which
  // still fits the signed 64-bit count of WebCache's time to live. Both engines below hold this
  // same cache.
  auto cache = std::make_shared<WebCache>(std::chrono::seconds(minutes * 60));
  return std::make_shared<const WebToolsContext>(
      WebToolsContext{WebSearchEngine(config, cache, std::move(endpoints), std::move(env)),
                      WebFetchEngine(config.fetch, cache)});
}

}  // namespace velmiros::runtime::web
