// The remote memory service's client on the shared HTTP client.
#include "velmiros/memory/semantic/memory_api_client.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/result.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::memory {

// The reply records as the service writes them; their names appear in decoding errors.
namespace wire {

// Talks JSON over HTTP to a memory service. create() settles the base URL and token once;
// check_health() then sends its own GET, while store_memory() and search_memories() build a body
// and share post(), which adds the token and returns status and text. Each caller judges the
// status before decoding the text into a wire record and moving its fields into the result type.
// The error kind separates transport failures and local refusals, unwelcome answers, and
// undecodable replies.
struct HealthResponse {
  std::string status;
};
VELMIROS_RECORD(HealthResponse, status)
inline document::RecordRules velmiros_record_rules(const HealthResponse*) {
  return {.required = {"status"}};
}

struct StoreResponse {
  // Kept as raw JSON, so a numeric id and a string id both pass through unchanged.
  nlohmann::json id;
  bool deduplicated = false;
};
VELMIROS_RECORD(StoreResponse, id, deduplicated)
inline document::RecordRules velmiros_record_rules(const StoreResponse*) {
  // `deduplicated` is not required: a reply without it reads as false.
  return {.required = {"id"}};
}

struct SearchResult {
  nlohmann::json id;
  std::string content;
  std::optional<std::string> category;
  double score = 0.0;
  std::optional<double> createdAt;
  std::optional<std::string> agentId;
};
VELMIROS_RECORD(SearchResult, id, content, category, score, createdAt, agentId)
inline document::RecordRules velmiros_record_rules(const SearchResult*) {
  return {.required = {"id", "content"}};
}

struct SearchResponse {
  std::vector<SearchResult> results;
  std::uint64_t count = 0;
};
VELMIROS_RECORD(SearchResponse, results, count)
inline document::RecordRules velmiros_record_rules(const SearchResponse*) {
  // `count` must be present, yet it only reaches the log; the results returned are those in the
  // array.
  return {.required = {"results", "count"}};
}

}  // namespace wire

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::http_client");
  return instance;
}

constexpr std::string_view kUserAgent = "velmiros-memory/0.4";
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Health answers, stored ids and search results are small; more is a faulty or hostile peer.
constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;

// Status 0 means there is no HTTP status to report. post() also uses this kind when it refuses a
// request before sending it.
MemoryApiError http_error(std::string message) {
  return {MemoryApiError::Kind::Http, 0, std::move(message)};
}

MemoryApiError api_error(long status, std::string message) {
  return {MemoryApiError::Kind::Api, static_cast<std::uint16_t>(status), std::move(message)};
}

template <class T>
MemoryApiResult<T> decode(std::string_view body) {
  auto record = document::read_json_text<T>(body);
  if (!record) {
    return std::unexpected(
        MemoryApiError{MemoryApiError::Kind::Parse, 0, record.error().json_text()});
  }
  return std::move(*record);
}

// Carriage return and line feed would end the header line, so they are refused with the other
// control bytes, tab included. The cast matters where char is signed: byte 0xC3 would otherwise be
// negative and count as below 0x20.
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

std::string MemoryApiError::text() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + message;
    case Kind::Api:
      return fmt::format("API error (status {}): {}", status, message);
    case Kind::Parse:
      return "Parse error: " + message;
  }
  return message;
}

bool is_loopback_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host;
  if (authority.starts_with('[')) {
    // A bracketed IPv6 host holds colons of its own, so it is cut at the bracket before the port
    // split below could break it.
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  // Without a port rfind gives npos, and substr then keeps the whole authority.
  host = authority.substr(0, authority.rfind(':'));
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
    return (ntohl(address.s_addr) >> 24) == 127;
  }
  // The leading dot keeps a name such as "notlocalhost" from matching.
  return host == "localhost" || host.ends_with(".localhost");
}

MemoryApiResult<std::shared_ptr<MemoryApiClient>> MemoryApiClient::create(
    std::string_view base_url, std::string_view token_env) {
  return create(base_url, token_env, base::process_env());
}

// A missing or non-UTF-8 token is only logged: the client is still created and sends its requests
// without an Authorization header.
MemoryApiResult<std::shared_ptr<MemoryApiClient>> MemoryApiClient::create(
    std::string_view base_url, std::string_view token_env, const base::EnvMap& env) {
  std::string token;
  if (!token_env.empty()) {
    auto value = env.get(token_env);
    if (value && text::is_valid_utf8(*value)) {
      token = std::move(*value);
    } else {
      logger().warn("Memory API token env var not set", {{"env", token_env}});
    }
  }
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Only a warning, since the health check sends no token and still works with such a URL. The
  // refusal itself happens in post().
  if (!token.empty() && url.starts_with("http://") && !is_loopback_url(url)) {
    logger().warn("Memory API token will not be sent over plain HTTP to a non-loopback host",
                  {{"url", base::url_for_log(url)}});
  }
  return std::shared_ptr<MemoryApiClient>(new MemoryApiClient(std::move(url), std::move(token)));
}

// Sends no token, so a pass says nothing about whether the service accepts it.
MemoryApiResult<void> MemoryApiClient::check_health() const {
  base::HttpRequest request;
  request.method = "GET";
  request.url = base_url_ + "/health";
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.timeout = kRequestTimeout;
  request.max_body_bytes = kMaxAnswerBytes;
  auto response = base::http_request(std::move(request));
  if (!response) return std::unexpected(http_error(response.error().message));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(api_error(response->status, response->body));
  }
  VELMIROS_TRY(auto health, decode<wire::HealthResponse>(response->body));
  // A 2xx reply can still report trouble in its body. It is returned as an API error with status
  // 503, which is set here and not the status received.
  if (health.status != "ok") {
    return std::unexpected(api_error(503, "memory-api status: " + health.status));
  }
  logger().debug("memory-api health check passed");
  return {};
}

// Any answer that arrives is a success here, a 404 or 500 included, because the callers accept
// different status codes.
MemoryApiResult<std::pair<long, std::string>> MemoryApiClient::post(
    std::string_view path, const nlohmann::ordered_json& body) const {
  base::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(path);
  request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Content-Type", "application/json"}};
  if (!token_.empty()) {
    // The bearer token must not cross the network in the clear, nor smuggle extra headers.
    if (request.url.starts_with("http://") && !is_loopback_url(request.url)) {
      return std::unexpected(http_error(
          "refusing to send the memory API token over plain HTTP to a non-loopback host"));
    }
    if (!valid_header_value(token_)) {
      return std::unexpected(http_error("the memory API token is not a valid header value"));
    }
    request.headers.push_back({"Authorization", "Bearer " + token_});
  }
  // dump() throws on a string that is not valid UTF-8; catching it keeps bad content or query text
  // an ordinary error result.
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(http_error(e.what()));
  }
  request.timeout = kRequestTimeout;
  request.max_body_bytes = kMaxAnswerBytes;
  auto response = base::http_request(std::move(request));
  if (!response) return std::unexpected(http_error(response.error().message));
  return std::pair{response->status, std::move(response->body)};
}

MemoryApiResult<StoreResponse> MemoryApiClient::store_memory(
    const StoreMemoryRequest& request) const {
  nlohmann::ordered_json body;
  body["content"] = request.content;
  // Absent fields are left out of the body rather than sent as null.
  if (request.category) body["category"] = *request.category;
  if (request.agent_id) body["agentId"] = *request.agent_id;
  if (request.source) body["source"] = *request.source;
  if (request.importance) body["importance"] = *request.importance;
  if (request.tags) body["tags"] = *request.tags;
  VELMIROS_TRY(auto reply, post("/memory/store", body));
  auto [status, text] = std::move(reply);
  // Both codes count as stored; the reply's `deduplicated` flag, not the status, is what callers
  // get to see.
  if (status != 200 && status != 201) return std::unexpected(api_error(status, text));
  VELMIROS_TRY(auto wire, decode<wire::StoreResponse>(text));
  logger().debug("Stored memory via HTTP",
                 {{"id", wire.id.dump()}, {"deduplicated", wire.deduplicated}});
  // The log line above reads wire.id, so the move has to come after it.
  return StoreResponse{std::move(wire.id), wire.deduplicated};
}

// The limit is only passed on to the service: a reply with more results is returned whole, in the
// order it came.
MemoryApiResult<std::vector<SearchResult>> MemoryApiClient::search_memories(
    std::string_view query, std::size_t limit, const std::optional<std::string>& category,
    const std::optional<std::string>& agent_id) const {
  nlohmann::ordered_json body;
  body["query"] = query;
  body["limit"] = static_cast<std::uint64_t>(limit);
  if (category) body["category"] = *category;
  if (agent_id) body["agentId"] = *agent_id;
  VELMIROS_TRY(auto reply, post("/memory/search", body));
  auto [status, text] = std::move(reply);
  // The error keeps the raw reply text, so the service's own explanation reaches the caller.
  if (status != 200) return std::unexpected(api_error(status, text));
  VELMIROS_TRY(auto wire, decode<wire::SearchResponse>(text));
  logger().debug("Searched memories via HTTP", {{"count", wire.count}});
  std::vector<SearchResult> results;
  results.reserve(wire.results.size());
  for (auto& result : wire.results) {
    results.push_back({std::move(result.id), std::move(result.content), std::move(result.category),
                       result.score, result.createdAt, std::move(result.agentId)});
  }
  return results;
}

}  // namespace velmiros::memory
