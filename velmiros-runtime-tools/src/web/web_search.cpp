// The web search engine: one provider or the automatic chain, in front of the result cache.
#include "velmiros/runtime/web/web_search.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

#include "repeated_members.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/http/web_http.hpp"
#include "velmiros/runtime/web/web_content.hpp"
#include "velmiros/text/form_decode.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::web {
namespace {

// Answers a query with text from one configured provider or a chain of them, and caches what
// succeeds. search looks in the cache, calls a provider method and stores its success; search_auto
// tries the providers whose key or address is set and ends with DuckDuckGo. Each provider method
// builds a request, sends it through send or json_answer, picks the results out of the reply and
// wraps them with wrap_external_content. Failures come back as WebError values, which is what lets
// the chain move on to the next provider.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::web_search");
  return log;
}

// This bounds one request, not one search: the automatic chain can spend it once for each provider
// it tries, and SearXNG makes two requests.
constexpr auto kSearchTimeout = std::chrono::seconds(15);
// Both markers are compared byte for byte, quotes and case included. A page that writes the class
// attribute in another way gives parse_ddg_results no place to split.
constexpr std::string_view kResultMarker = "class=\"result__a\"";
constexpr std::string_view kSnippetMarker = "class=\"result__snippet\"";

using nlohmann::json;

// A key read from the environment for one request; its buffer is wiped on every way out.
class KeyBuffer {
 public:
  explicit KeyBuffer(std::optional<std::string> value) : value_(std::move(value)) {}
  ~KeyBuffer() {
    if (value_) wipe_text(*value_);
  }
  // A copy would put the key into a second buffer with a lifetime of its own. With the copy
  // operations deleted no move is generated either, so a key stays in the object that read it.
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  explicit operator bool() const { return value_.has_value(); }
  // Call this only after the bool test has succeeded; reading an empty optional is undefined
  // behaviour.
  const std::string& text() const { return *value_; }

 private:
  std::optional<std::string> value_;
};

// head_status may be null. When given, it is written during the call, so it must outlive the call,
// and the caller must set it to 0 first: a value still 0 afterwards means that no response head
// arrived.
std::expected<base::HttpResponse, base::HttpError> send(base::HttpRequest request,
                                                        std::stop_token stop,
                                                        int* head_status = nullptr) {
  // The one limit covers the whole exchange, the connection included.
  request.timeout = kSearchTimeout;
  request.connect_timeout = kSearchTimeout;
  request.stop = std::move(stop);
  request.max_redirects = 10;
  // A failure after the head is a body that could not be read, not a request without answer.
  if (head_status)
    request.on_head = [head_status](int status, const std::vector<base::HttpHeader>&) {
      *head_status = status;
    };
  return base::http_request(std::move(request));
}

std::string body_of(const base::HttpResponse& response) {
  // A missing Content-Type is passed to the decoder as an empty string.
  return decode_body_text(response.body, response.header("Content-Type").value_or(""));
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// An absent member, a null and a value of another type all read as the empty string, so callers
// need no type tests of their own and only check for emptiness where it matters.
std::string string_member(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The numbered blocks of Brave and Tavily: title, URL and one text member per element.
void append_result_blocks(std::string& out, const json& results, std::uint64_t max_results,
                          const char* text_member) {
  // The cap holds even when a provider sends more than it was asked for. An element that is not an
  // object still takes a number and is printed with empty fields.
  std::uint64_t number = 0;
  for (const auto& element : results) {
    if (number >= max_results) break;
    ++number;
    out += std::to_string(number) + ". " + string_member(element, "title") + "\n";
    out += "   URL: " + string_member(element, "url") + "\n";
    out += "   " + string_member(element, text_member) + "\n\n";
  }
}

std::string json_error(const std::exception& error) {
  return error.what();
}

// Why a document's text cannot be read as its record ("duplicate field `NAME`"), before its
// values are looked at; nullopt when nothing is wrong with it.
using TextCheck = std::function<std::optional<std::string>(std::string_view)>;

// The JSON document of a provider's success answer; otherwise "{provider} request failed: ",
// "{provider} API returned " and the status, or "{provider} JSON parse failed: ".
std::expected<json, WebError> json_answer(std::string_view provider, base::HttpRequest request,
                                          std::stop_token stop, const TextCheck& check = {}) {
  // Zero stands for "no head yet". With it the failures separate: a 503 whose body breaks off is a
  // Status error, a 200 whose body breaks off is a Parse error, and no head at all is a Transport
  // error.
  int head_status = 0;
  auto response = send(std::move(request), std::move(stop), &head_status);
  // The body of an error answer is not looked at: one that breaks off is still that answer.
  if (!response && head_status != 0 && !is_success(head_status)) {
    return std::unexpected(WebError::of(
        WebErrorKind::Status, std::string(provider) + " API returned " + status_text(head_status)));
  }
  // Only success statuses are left here: the provider did answer, but its document could not be
  // read to the end.
  if (!response && head_status != 0) {
    return std::unexpected(
        WebError::of(WebErrorKind::Parse,
                     std::string(provider) + " JSON parse failed: " + response.error().message));
  }
  if (!response) {
    return std::unexpected(
        WebError::of(WebErrorKind::Transport,
                     std::string(provider) + " request failed: " + response.error().message));
  }
  if (!is_success(response->status)) {
    return std::unexpected(
        WebError::of(WebErrorKind::Status,
                     std::string(provider) + " API returned " + status_text(response->status)));
  }
  const std::string body = body_of(*response);
  // The check needs the raw text, because a parsed JSON object holds each name once and a repeated
  // member could no longer be seen. An empty check lets the text pass.
  if (auto refused = check ? check(body) : std::nullopt) {
    return std::unexpected(WebError::of(WebErrorKind::Parse,
                                        std::string(provider) + " JSON parse failed: " + *refused));
  }
  try {
    // The parser reports bad input by throwing. The catch turns that into a Parse error, so
    // callers handle a single kind of failure path.
    return base::parse_json_or_throw(body);
  } catch (const std::exception& error) {
    return std::unexpected(WebError::of(
        WebErrorKind::Parse, std::string(provider) + " JSON parse failed: " + json_error(error)));
  }
}

// A text check that refuses a record member given twice in one object.
TextCheck repeated_member_check(MemberOf member_of) {
  // The rule is moved into the returned function, which therefore stays valid after this call
  // ends.
  return [member_of = std::move(member_of)](std::string_view text) {
    return first_repeated_member(text, member_of);
  };
}

// The members of SearXNG's configuration document and of its search answer with its results;
// a result's date stands under either of its two names.
std::optional<std::string> searxng_config_member(std::string_view path, std::string_view key) {
  // The empty path is the top level of the document, so a "categories" member nested deeper is not
  // taken for the record's own.
  if (path.empty() && key == "categories") return std::string(key);
  return std::nullopt;
}

// Returns the field that a key stands for at a given path, or nullopt where the key is not part of
// the record. The name returned can differ from the key, as it does for the date.
std::optional<std::string> searxng_answer_member(std::string_view path, std::string_view key) {
  if (path.empty() && (key == "results" || key == "query")) return std::string(key);
  // A result object, in the answer's object form or in its positional form.
  if (path == "results/[]" || path == "[]/[]") {
    if (key == "url" || key == "title" || key == "content" || key == "published_date") {
      return std::string(key);
    }
    // Both spellings map to one name, so an object carrying "pubdate" and "published_date" counts
    // as giving the same member twice.
    if (key == "pubdate") return std::string("published_date");
  }
  return std::nullopt;
}

// Paths such as "/config" are appended to the result, so a base ending in "/sx//" is cut to "/sx"
// and no doubled slash appears. An address of slashes alone becomes empty.
std::string trimmed_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// content is empty when the reply had none or null, while a missing date stays nullopt;
// searxng_results_json writes the first as an empty string and leaves the second out.
struct SearxngResult {
  std::string title;
  std::string url;
  std::string content;
  std::optional<std::string> published_date;
};

// A SearXNG result, read from an object or from an array of its members by position.
std::expected<SearxngResult, std::string> read_searxng_result(const json& value) {
  // All four start as null, so a missing member and an explicit null meet the same tests below:
  // both are errors for url and title, and both are accepted for content and the date.
  json url, title, content, date;
  if (value.is_array()) {
    // The positional form has no names to go by, so the count must be exactly four, in the order
    // url, title, content, date; a missing date has to be written as null.
    if (value.size() != 4) return std::unexpected(std::string("invalid length of result array"));
    url = value[0];
    title = value[1];
    content = value[2];
    date = value[3];
  } else if (value.is_object()) {
    // Two spellings of one field are refused even when their values agree, since neither has
    // precedence.
    if (value.contains("published_date") && value.contains("pubdate")) {
      return std::unexpected(std::string("duplicate field `published_date`"));
    }
    url = value.value("url", json());
    title = value.value("title", json());
    content = value.value("content", json());
    date =
        value.contains("published_date") ? value["published_date"] : value.value("pubdate", json());
  } else {
    return std::unexpected(std::string("invalid type: expected struct SearxngResult"));
  }
  if (!url.is_string()) return std::unexpected(std::string("missing or invalid field `url`"));
  if (!title.is_string()) return std::unexpected(std::string("missing or invalid field `title`"));
  if (!content.is_null() && !content.is_string()) {
    return std::unexpected(std::string("invalid type of field `content`"));
  }
  if (!date.is_null() && !date.is_string()) {
    return std::unexpected(std::string("invalid type of field `published_date`"));
  }
  // The struct begins with title and then url, the reverse of the positional order read above;
  // swapping these two initializers would still compile.
  SearxngResult out{title.get<std::string>(), url.get<std::string>(),
                    content.is_string() ? content.get<std::string>() : std::string(), std::nullopt};
  if (date.is_string()) out.published_date = date.get<std::string>();
  return out;
}

}  // namespace

// Returns a view into text, so text must outlive it. Two marks with nothing between them give an
// empty view, while a missing mark gives nullopt.
std::optional<std::string_view> extract_between(std::string_view text, std::string_view start,
                                                std::string_view end) {
  const auto begin = text.find(start);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto from = begin + start.size();
  // The search for the end starts behind the start mark, so a quote inside the start mark cannot
  // serve as the end: with "href=\"" and "\"" the text href="x" yields x.
  const auto stop = text.find(end, from);
  if (stop == std::string_view::npos) return std::nullopt;
  return text.substr(from, stop - from);
}

// Unlike strip_all_tags, this drops a ">" wherever it stands. That suits fragments cut out of the
// middle of a page, and entities are decoded only after the tags are gone.
std::string strip_html_tags(std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size());
  bool inside = false;
  for (char c : fragment) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      inside = false;
    } else if (!inside) {
      out += c;
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
      {"&#x27;", "'"}, {"&nbsp;", " "}, {"&#39;", "'"},
  };
  for (const auto& [entity, replacement] : kEntities) {
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    // Each pass resumes behind the text it has just replaced, so it does not read its own output
    // again: "&amp;amp;" becomes "&amp;" and not "&".
    for (auto at = out.find(entity); at != std::string::npos; at = out.find(entity, pos)) {
      next.append(out, pos, at - pos);
      next += replacement;
      pos = at + entity.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string url_decode(std::string_view value) {
  // The UTF-8 repair has to follow the decoding, because an escape such as %FF is plain ASCII
  // until it is decoded into a byte that is not valid text.
  return text::to_valid_utf8(text::form_decode(value));
}

// Walks the page from marker to marker and reads each piece in between on its own, so a broken
// result cannot take text from its neighbour. Only pieces with a title and a URL count towards
// max_results; a limit of zero returns at once.
std::vector<DdgResult> parse_ddg_results(std::string_view page, std::size_t max_results) {
  std::vector<DdgResult> out;
  std::size_t start = 0;
  while (out.size() < max_results) {
    // The last piece has no marker behind it and runs to the end of the page; the loop leaves
    // after handling it.
    const auto marker = page.find(kResultMarker, start);
    const std::string_view piece = page.substr(
        start, marker == std::string_view::npos ? std::string_view::npos : marker - start);
    if (piece.find("href=") != std::string_view::npos) {
      const std::string_view link = extract_between(piece, "href=\"", "\"").value_or("");
      std::string url;
      // Where the link carries its target in a "uddg=" parameter, that value is the result's URL;
      // any other link is taken as it stands.
      if (auto at = link.find("uddg="); at != std::string_view::npos) {
        std::string_view rest = link.substr(at + 5);
        rest = rest.substr(0, rest.find("uddg="));
        // The cut at "&" comes before the decoding, so an escaped "&" within the target survives:
        // "uddg=a%2Fb&rut=1" is cut to "a%2Fb" and then decoded to "a/b".
        rest = rest.substr(0, rest.find('&'));
        url = url_decode(rest);
      } else {
        url = std::string(link);
      }
      std::string title = strip_html_tags(extract_between(piece, ">", "</a>").value_or(""));
      std::string snippet;
      if (auto at = piece.find(kSnippetMarker); at != std::string_view::npos) {
        const std::string_view rest = piece.substr(at);
        auto span = extract_between(rest, ">", "</a>");
        // A snippet that is not inside a link has no "</a>", so the first closing tag of any kind
        // ends it instead. With neither the snippet stays empty, and the result is still kept.
        if (!span) span = extract_between(rest, ">", "</");
        if (span) snippet = strip_html_tags(*span);
      }
      if (!title.empty() && !url.empty()) {
        out.push_back({std::move(title), std::move(url), std::move(snippet)});
      }
    }
    if (marker == std::string_view::npos) break;
    start = marker + kResultMarker.size();
  }
  return out;
}

std::string format_ddg_listing(std::string_view query, const std::vector<DdgResult>& results) {
  std::string out = "Search results for '" + std::string(query) + "':\n\n";
  std::size_t number = 0;
  for (const auto& result : results) {
    out += std::to_string(++number) + ". " + result.title + "\n";
    out += "   URL: " + result.url + "\n";
    out += "   " + result.snippet + "\n\n";
  }
  return out;
}

// An empty name, a missing lookup function, an empty value and one that is not valid UTF-8 all
// count as "not set", so callers have one case to handle.
std::optional<std::string> read_nonempty_env(const EnvLookup& env, std::string_view name) {
  if (name.empty() || !env) return std::nullopt;
  auto value = env(name);
  if (!value || value->empty() || !text::is_valid_utf8(*value)) {
    // A rejected value may still be a key, so it is wiped before it is released.
    if (value) wipe_text(*value);
    return std::nullopt;
  }
  return value;
}

// As in the fetch engine, a null cache is replaced by one that stores nothing, so search can use
// cache_ untested.
WebSearchEngine::WebSearchEngine(types::WebConfig config, SharedWebCache cache,
                                 WebSearchEndpoints endpoints, EnvLookup env)
    : config_(std::move(config)),
      cache_(cache ? std::move(cache) : std::make_shared<WebCache>(std::chrono::nanoseconds(0))),
      endpoints_(std::move(endpoints)),
      env_(std::move(env)) {}

// Reads the variable only to see whether it is usable and wipes the value on return. The provider
// method reads it again for its request.
bool WebSearchEngine::key_present(const std::string& variable) const {
  KeyBuffer probe(read_nonempty_env(env_, variable));
  return static_cast<bool>(probe);
}

// A hit returns before any provider is contacted. The switch passes a copy of stop to the provider
// it picks, and the provider's error goes back to the caller unchanged.
WebResult WebSearchEngine::search(std::string_view query, std::uint64_t max_results,
                                  std::stop_token stop) const {
  // The count is the last part and has digits only, so a query with colons stays unambiguous:
  // "a:1" with 5 gives "search:a:1:5", which no other pair produces.
  const std::string key = "search:" + std::string(query) + ":" + std::to_string(max_results);
  if (auto hit = cache_->get(key)) {
    logger().debug("Search cache hit", {{"query", std::string(query)}});
    return *hit;
  }
  WebResult result;
  switch (config_.search_provider) {
    case types::WebSearchProvider::Brave:
      result = search_brave(query, max_results, stop);
      break;
    case types::WebSearchProvider::Tavily:
      result = search_tavily(query, max_results, stop);
      break;
    case types::WebSearchProvider::Perplexity:
      result = search_perplexity(query, stop);
      break;
    case types::WebSearchProvider::DuckDuckGo:
      result = search_duckduckgo(query, max_results, stop);
      break;
    case types::WebSearchProvider::Searxng:
      result = search_searxng(query, max_results, std::nullopt, 1, stop);
      break;
    case types::WebSearchProvider::Auto:
      result = search_auto(query, max_results, stop);
      break;
  }
  // Failures are not stored, so the same query asks the provider again next time.
  if (result) cache_->put(key, *result);
  return result;
}

// Tries Tavily, Brave, Perplexity and SearXNG in that order and returns the first success. Any
// error, an empty result list included, is logged and leads to the next provider. A provider
// without a key or address is passed over quietly, with no warning for a setting that was never
// made.
WebResult WebSearchEngine::search_auto(std::string_view query, std::uint64_t max_results,
                                       std::stop_token stop) const {
  if (key_present(config_.tavily.api_key_env)) {
    logger().debug("Auto: trying Tavily");
    auto result = search_tavily(query, max_results, stop);
    if (result) return result;
    logger().warn("Tavily failed, falling back: " + result.error().text());
  }
  if (key_present(config_.brave.api_key_env)) {
    logger().debug("Auto: trying Brave");
    auto result = search_brave(query, max_results, stop);
    if (result) return result;
    logger().warn("Brave failed, falling back: " + result.error().text());
  }
  if (key_present(config_.perplexity.api_key_env)) {
    logger().debug("Auto: trying Perplexity");
    auto result = search_perplexity(query, stop);
    if (result) return result;
    logger().warn("Perplexity failed, falling back: " + result.error().text());
  }
  if (!config_.searxng.url.empty()) {
    logger().debug("Auto: trying Searxng");
    auto result = search_searxng(query, max_results, std::nullopt, 1, stop);
    if (result) return result;
    logger().warn("Searxng failed, falling back: " + result.error().text());
  }
  logger().debug("Auto: falling back to DuckDuckGo");
  // This one needs no key, so it can always be tried. Its error is the one the caller sees when
  // the whole chain fails; the earlier ones are only in the log.
  return search_duckduckgo(query, max_results, stop);
}

WebResult WebSearchEngine::search_duckduckgo(std::string_view query, std::uint64_t max_results,
                                             std::stop_token stop) const {
  logger().debug("Searching via DuckDuckGo HTML", {{"query", std::string(query)}});
  base::HttpRequest request;
  request.url = endpoints_.duckduckgo + "/html/?" + form_query({{"q", std::string(query)}});
  request.headers = {{"User-Agent", std::string(kSearchUserAgent)}};
  int head_status = 0;
  auto response = send(std::move(request), std::move(stop), &head_status);
  if (!response && head_status != 0) {
    return std::unexpected(WebError::of(
        WebErrorKind::Transport, "Failed to read DDG response: " + response.error().message));
  }
  if (!response) {
    return std::unexpected(WebError::of(WebErrorKind::Transport,
                                        "DuckDuckGo request failed: " + response.error().message));
  }
  // The decoded page is a temporary that lives to the end of this statement. The results hold
  // strings of their own, so they can be used after it.
  const auto results = parse_ddg_results(body_of(*response), max_results);
  if (results.empty()) {
    return std::unexpected(WebError::of(WebErrorKind::NoResults,
                                        "No results found for '" + std::string(query) + "'."));
  }
  // Outside text reaches the model only inside the envelope, from every provider.
  return wrap_external_content("duckduckgo-search", format_ddg_listing(query, results));
}

WebResult WebSearchEngine::search_brave(std::string_view query, std::uint64_t max_results,
                                        std::stop_token stop) const {
  // The key is read for this one request and a missing one ends the method before anything is
  // sent.
  KeyBuffer key(read_nonempty_env(env_, config_.brave.api_key_env));
  if (!key)
    return std::unexpected(WebError::of(WebErrorKind::MissingSetting, "Brave API key not set"));
  std::vector<std::pair<std::string, std::string>> params = {
      {"q", std::string(query)}, {"count", std::to_string(max_results)}};
  // Empty settings are left out of the query altogether instead of being sent as empty parameters.
  if (!config_.brave.country.empty()) params.emplace_back("country", config_.brave.country);
  if (!config_.brave.search_lang.empty())
    params.emplace_back("search_lang", config_.brave.search_lang);
  if (!config_.brave.freshness.empty()) params.emplace_back("freshness", config_.brave.freshness);
  base::HttpRequest request;
  request.url = endpoints_.brave + "/res/v1/web/search?" + form_query(params);
  request.headers = {{"X-Subscription-Token", key.text()}, {"Accept", "application/json"}};
  auto reply = json_answer("Brave", std::move(request), std::move(stop));
  if (!reply) return std::unexpected(reply.error());
  const json& document = *reply;
  json results = json::array();
  // Every level is tested before it is indexed, because operator[] on a const document requires
  // the member to exist. A reply of another shape leaves results as an empty array and ends as
  // NoResults.
  if (document.is_object() && document.contains("web") && document["web"].is_object() &&
      document["web"].contains("results") && document["web"]["results"].is_array()) {
    results = document["web"]["results"];
  }
  if (results.empty()) {
    return std::unexpected(WebError::of(
        WebErrorKind::NoResults, "No results found for '" + std::string(query) + "' (Brave)."));
  }
  std::string text = "Search results for '" + std::string(query) + "' (Brave):\n\n";
  append_result_blocks(text, results, max_results, "description");
  return wrap_external_content("brave-search", text);
}

WebResult WebSearchEngine::search_tavily(std::string_view query, std::uint64_t max_results,
                                         std::stop_token stop) const {
  KeyBuffer key(read_nonempty_env(env_, config_.tavily.api_key_env));
  if (!key)
    return std::unexpected(WebError::of(WebErrorKind::MissingSetting, "Tavily API key not set"));
  // This provider takes its key inside the JSON body, so no header carries it.
  json body = {{"api_key", key.text()},
               {"include_answer", config_.tavily.include_answer},
               {"max_results", max_results},
               {"query", std::string(query)},
               {"search_depth", config_.tavily.search_depth}};
  base::HttpRequest request;
  request.method = "POST";
  request.url = endpoints_.tavily + "/search";
  request.headers = {{"Content-Type", "application/json"}};
  // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler would
  // throw out of this method for such a query.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  body["api_key"] = "";
  auto reply = json_answer("Tavily", std::move(request), std::move(stop));
  if (!reply) return std::unexpected(reply.error());
  const json& document = *reply;
  std::string text = "Search results for '" + std::string(query) + "' (Tavily):\n\n";
  const std::string answer = string_member(document, "answer");
  // The summary is optional and stands before the numbered results, so they keep their numbering
  // from 1 with or without it.
  if (!answer.empty()) text += "AI Summary: " + answer + "\n\n";
  json results = json::array();
  if (document.is_object() && document.contains("results") && document["results"].is_array()) {
    results = document["results"];
  }
  append_result_blocks(text, results, max_results, "content");
  if (results.empty() && text.find("AI Summary") == std::string::npos) {
    return std::unexpected(WebError::of(
        WebErrorKind::NoResults, "No results found for '" + std::string(query) + "' (Tavily)."));
  }
  return wrap_external_content("tavily-search", text);
}

// The query goes out as a single user message and the reply is one written answer, not a list,
// which is why there is no max_results here.
WebResult WebSearchEngine::search_perplexity(std::string_view query, std::stop_token stop) const {
  KeyBuffer key(read_nonempty_env(env_, config_.perplexity.api_key_env));
  if (!key) {
    return std::unexpected(
        WebError::of(WebErrorKind::MissingSetting, "Perplexity API key not set"));
  }
  json body = {{"model", config_.perplexity.model},
               {"messages", json::array({{{"role", "user"}, {"content", std::string(query)}}})}};
  base::HttpRequest request;
  request.method = "POST";
  request.url = endpoints_.perplexity + "/chat/completions";
  request.headers = {{"Authorization", "Bearer " + key.text()},
                     {"Content-Type", "application/json"}};
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto reply = json_answer("Perplexity", std::move(request), std::move(stop));
  if (!reply) return std::unexpected(reply.error());
  const json& document = *reply;
  std::string answer;
  if (document.is_object() && document.contains("choices") && document["choices"].is_array() &&
      !document["choices"].empty()) {
    // Only the first choice is read. The reference points into document, which stays alive to the
    // end of the method.
    const json& first = document["choices"][0];
    if (first.is_object() && first.contains("message"))
      answer = string_member(first["message"], "content");
  }
  // A reply without answer text is a success, not an error: search stores this sentence, and
  // search_auto returns it without trying the next provider. It holds only the caller's query, no
  // outside text.
  if (answer.empty()) return "No answer for '" + std::string(query) + "' (Perplexity).";
  std::string text = "Search results for '" + std::string(query) + "' (Perplexity AI):\n\n";
  text += answer + "\n";
  // document is known to be an object here, since a non-empty answer could only come from one;
  // contains and operator[] rely on that.
  if (document.contains("citations") && document["citations"].is_array()) {
    text += "\nSources:\n";
    std::size_t number = 0;
    for (const auto& citation : document["citations"]) {
      // The number advances for skipped entries too, so it stays the citation's position in the
      // reply: a text, a number and a text are listed as 1 and 3.
      ++number;
      if (citation.is_string()) {
        text += "  " + std::to_string(number) + ". " + citation.get<std::string>() + "\n";
      }
    }
  }
  return wrap_external_content("perplexity-search", text);
}

namespace {

// A reason to give the check up (logged), or the refusal of the category, or nothing.
std::expected<std::optional<std::string>, WebError> check_searxng_category(
    const std::string& base_url, const std::string& chosen, std::stop_token stop) {
  base::HttpRequest request;
  request.url = base_url + "/config";
  request.headers = {{"User-Agent", std::string(kSearchUserAgent)}};
  // Three outcomes leave this method: an error when the list could not be had, a text when the
  // category is not in it, and nullopt when it is. The caller stops only for the text.
  auto reply = json_answer("SearXNG config", std::move(request), std::move(stop),
                           repeated_member_check(searxng_config_member));
  if (!reply) return std::unexpected(reply.error());
  const json& document = *reply;
  // The positional form of the configuration is an array with the category list as its single
  // element. Any other shape gives null, which fails the array test below.
  json categories = document.is_array() && document.size() == 1 ? document[0]
                    : document.is_object() ? document.value("categories", json())
                                           : json();
  // One entry that is not a string makes the whole list unusable, which also means that
  // get<std::string> below cannot throw.
  if (!categories.is_array() ||
      !std::ranges::all_of(categories, [](const json& entry) { return entry.is_string(); })) {
    return std::unexpected(
        WebError::of(WebErrorKind::Parse,
                     "SearXNG config JSON parse failed: missing or invalid field `categories`"));
  }
  std::vector<std::string> names;
  for (const auto& entry : categories) names.push_back(entry.get<std::string>());
  if (std::ranges::find(names, chosen) != names.end()) return std::nullopt;
  std::string listed;
  // The separator is written only once something is listed, so "a" and "b" give "a, b".
  for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return "Invalid SearXNG category '" + chosen + "'. Available: " + listed;
}

// query stays a JSON value because it is only tested for being a string and then copied into the
// output.
struct SearxngReply {
  json query;
  std::vector<SearxngResult> results;
};

// The results and the query of a search reply, as an object or a two-element array.
std::expected<SearxngReply, std::string> read_searxng_reply(const json& document) {
  json results_value, query_value;
  // In the positional form the results come first and the query second. An array of another length
  // leaves both values null and is refused by the next test.
  if (document.is_array() && document.size() == 2) {
    results_value = document[0];
    query_value = document[1];
  } else if (document.is_object()) {
    results_value = document.value("results", json());
    query_value = document.value("query", json());
  }
  if (!results_value.is_array()) {
    return std::unexpected(
        std::string("SearXNG JSON parse failed: missing or invalid field `results`"));
  }
  if (!query_value.is_string()) {
    return std::unexpected(
        std::string("SearXNG JSON parse failed: missing or invalid field `query`"));
  }
  SearxngReply reply{std::move(query_value), {}};
  for (const auto& element : results_value) {
    auto result = read_searxng_result(element);
    // One malformed result fails the whole reply; a shortened list is not passed off as complete.
    if (!result) return std::unexpected("SearXNG JSON parse failed: " + result.error());
    reply.results.push_back(std::move(*result));
  }
  return reply;
}

// An ordered document keeps members as inserted, so the query comes first and each result reads
// title, url, content. The limit is applied here, after every result has been read and checked.
nlohmann::ordered_json searxng_results_json(const SearxngReply& reply, std::uint64_t max_results) {
  nlohmann::ordered_json out;
  out["query"] = reply.query;
  out["results"] = nlohmann::ordered_json::array();
  const auto& results = reply.results;
  for (std::size_t i = 0; i < results.size() && i < max_results; ++i) {
    nlohmann::ordered_json item;
    item["title"] = results[i].title;
    item["url"] = results[i].url;
    item["content"] = results[i].content;
    if (results[i].published_date) item["published_date"] = *results[i].published_date;
    out["results"].push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Makes two requests: one for the instance's categories, then the search itself. Without a
// category "general" is used. The results are returned as JSON inside the envelope, not as the
// numbered text of the other providers.
WebResult WebSearchEngine::search_searxng(std::string_view query, std::uint64_t max_results,
                                          std::optional<std::string> category, std::uint32_t page,
                                          std::stop_token stop) const {
  // search_auto tests the address before calling, but search does not when this provider is
  // configured, so the test is needed here as well.
  if (config_.searxng.url.empty()) {
    return std::unexpected(
        WebError::of(WebErrorKind::MissingSetting, "SearXNG URL is not configured"));
  }
  const std::string base_url = trimmed_base(config_.searxng.url);
  const std::string chosen = category.value_or("general");
  // An instance that does not hand out its configuration can still answer searches, so a failed
  // check is only logged. A category known to be missing ends the call before the search is sent.
  if (auto checked = check_searxng_category(base_url, chosen, stop); !checked) {
    logger().warn("Could not validate SearXNG category: " + checked.error().text());
  } else if (*checked) {
    return std::unexpected(WebError::of(WebErrorKind::InvalidInput, std::move(**checked)));
  }
  logger().debug("Searching via SearXNG", {{"query", std::string(query)}});
  base::HttpRequest request;
  request.url = base_url + "/search?" +
                form_query({{"q", std::string(query)},
                            {"format", "json"},
                            {"categories", chosen},
                            {"page", std::to_string(page)}});
  request.headers = {{"User-Agent", std::string(kSearchUserAgent)}};
  auto answer = json_answer("SearXNG", std::move(request), std::move(stop),
                            repeated_member_check(searxng_answer_member));
  if (!answer) return std::unexpected(answer.error());
  auto reply = read_searxng_reply(*answer);
  if (!reply) return std::unexpected(WebError::of(WebErrorKind::Parse, std::move(reply.error())));
  if (reply->results.empty()) {
    return std::unexpected(WebError::of(
        WebErrorKind::NoResults, "No results found for '" + std::string(query) + "' (SearXNG)."));
  }
  const auto out = searxng_results_json(*reply, max_results);
  // Unlike the request bodies above, this dump uses the strict default handler, which throws on
  // text that is not valid UTF-8; the catch turns that into a Parse error.
  try {
    return wrap_external_content("searxng-search", out.dump());
  } catch (const std::exception& error) {
    return std::unexpected(WebError::of(
        WebErrorKind::Parse, "Failed to serialize SearXNG results: " + json_error(error)));
  }
}

}  // namespace velmiros::runtime::web
