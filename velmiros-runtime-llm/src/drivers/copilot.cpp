// The code-assistant provider driver: the token exchange, its cache, and the completions run
// through an OpenAI-compatible driver made for each call.
#include "velmiros/runtime/drivers/copilot.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/openai.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::drivers::copilot");
  return log;
}

constexpr std::string_view kExchangePath = "/copilot_internal/v2/token";
constexpr std::string_view kExchangeUserAgent = "VelmirOS/1.0";
constexpr std::chrono::seconds kExchangeTimeLimit{10};
// An exchange reply is a small JSON object; anything far larger is not one.
constexpr std::size_t kExchangeBodyLimit = 256 * 1024;
// A token said to live under this long is used for this long (the call that obtained it).
constexpr std::int64_t kShortestLifetime = 60;
// An expiry further ahead than this is taken as this far: the token is exchanged again daily
// rather than an instant the clock cannot hold.
constexpr std::int64_t kLongestLifetime = 24 * 60 * 60;

const OpenAiDriver::HeaderList& editor_headers() {
  static const OpenAiDriver::HeaderList headers = {
      {"Editor-Version", "vscode/1.96.0"},
      {"Editor-Plugin-Version", "copilot/1.250.0"},
      {"Copilot-Integration-Id", "vscode-chat"},
  };
  return headers;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Seconds from the system clock's now to `expires_at`, bounded as the cache needs it.
std::int64_t lifetime_seconds(std::int64_t expires_at) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t now = std::max<std::int64_t>(since_epoch, 0);
  std::int64_t lifetime = 0;
  if (expires_at >= std::numeric_limits<std::int64_t>::min() + now) lifetime = expires_at - now;
  if (lifetime < kShortestLifetime + 1) lifetime = kShortestLifetime;
  return std::min(lifetime, kLongestLifetime);
}

// The "expires_at" member as an integer; a missing or non-integer value counts as 0.
std::int64_t expires_at_of(const document::Value& reply) {
  const document::Value* value = reply.find("expires_at");
  if (value == nullptr) return 0;
  if (value->kind() == document::Value::Kind::Integer) return value->as_integer();
  if (value->kind() == document::Value::Kind::Unsigned) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return 0;
}

// The temporary driver of one call; its client has no time limit of its own (the caller's
// stop request still ends the call).
std::shared_ptr<OpenAiDriver> delegate_for(const CopilotToken& token,
                                           const std::string& default_base_url) {
  auto client = std::make_shared<const LlmHttpClient>(HttpClientSettings{
      .user_agent = std::string(kLlmUserAgent), .timeout = std::chrono::milliseconds(0)});
  const OpenAiDriver driver(token.token, token.base_url.empty() ? default_base_url : token.base_url,
                            {}, std::move(client), false);
  return driver.with_extra_headers(editor_headers());
}

}  // namespace

CopilotToken::CopilotToken(std::string token_text, std::string url,
                           std::chrono::steady_clock::time_point expiry)
    : token(std::move(token_text)), base_url(std::move(url)), expires_at(expiry) {}

CopilotToken& CopilotToken::operator=(const CopilotToken& other) {
  if (this == &other) return *this;
  wipe_text(token);
  token = other.token;
  base_url = other.base_url;
  expires_at = other.expires_at;
  return *this;
}

CopilotToken::~CopilotToken() {
  wipe_text(token);
}

std::optional<std::string> copilot_proxy_endpoint(std::string_view token) {
  std::optional<std::string> endpoint;
  while (true) {
    const std::size_t end = token.find(';');
    const std::string_view field = trim(token.substr(0, end));
    if (field.starts_with("proxy-ep=")) endpoint = std::string(field.substr(9));
    if (end == std::string_view::npos) break;
    token.remove_prefix(end + 1);
  }
  return endpoint;
}

CopilotDriver::CopilotDriver(std::string github_token, CopilotDriverOptions options)
    : github_token_(std::move(github_token)), options_(std::move(options)) {}

CopilotDriver::~CopilotDriver() {
  wipe_text(github_token_);
}

std::expected<CopilotToken, std::string> CopilotDriver::exchange() const {
  const LlmHttpClient client(
      HttpClientSettings{.user_agent = std::string(kExchangeUserAgent),
                         .timeout = std::chrono::milliseconds(kExchangeTimeLimit)});
  base::HttpRequest request;
  request.method = "GET";
  request.url = options_.github_api_root + std::string(kExchangePath);
  request.headers = {{"Authorization", "token " + github_token_}, {"Accept", "application/json"}};
  request.stop = current_driver_stop();
  request.max_body_bytes = kExchangeBodyLimit;
  logger().debug("Exchanging GitHub token for Copilot API token");
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(response.error().text());
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("Copilot token exchange returned " +
                           base::http_status_text(response->status) + ": " +
                           (text::is_valid_utf8(response->body) ? response->body : ""));
  }
  auto reply = document::parse_json(response->body);
  wipe_text(response->body);
  if (!reply) {
    return std::unexpected("Failed to parse Copilot token response: " + reply.error().json_text());
  }
  const document::Value* token = reply->is_table() ? reply->find("token") : nullptr;
  if (token == nullptr || !token->is_string()) {
    return std::unexpected(std::string("Missing 'token' field in Copilot response"));
  }
  const std::int64_t lifetime = lifetime_seconds(expires_at_of(*reply));

  std::string base_url = options_.default_base_url;
  if (auto endpoint = copilot_proxy_endpoint(token->as_string())) {
    if (endpoint->starts_with("https://")) {
      base_url = std::move(*endpoint);
    } else {
      logger().warn("Copilot proxy-ep is not HTTPS, using default", {{"url", *endpoint}});
    }
  }
  return CopilotToken(token->as_string(), std::move(base_url),
                      std::chrono::steady_clock::now() + std::chrono::seconds(lifetime));
}

std::expected<CopilotToken, LlmError> CopilotDriver::copilot_api_token() const {
  {
    std::lock_guard lock(cache_->mutex);
    if (cache_->token &&
        std::chrono::steady_clock::now() + kCopilotRenewMargin < cache_->token->expires_at) {
      return *cache_->token;
    }
  }
  logger().debug("Copilot token expired or missing, exchanging...");
  auto fresh = exchange();
  if (!fresh) {
    return std::unexpected(LlmError::api(401, "Copilot token exchange failed: " + fresh.error()));
  }
  std::lock_guard lock(cache_->mutex);
  cache_->token = *fresh;
  return std::move(*fresh);
}

std::expected<CompletionResponse, LlmError> CopilotDriver::complete(
    const CompletionRequest& request) const {
  auto token = copilot_api_token();
  if (!token) return std::unexpected(std::move(token.error()));
  return delegate_for(*token, options_.default_base_url)->complete(request);
}

std::expected<CompletionResponse, LlmError> CopilotDriver::stream(const CompletionRequest& request,
                                                                  StreamEventSender events) const {
  auto token = copilot_api_token();
  if (!token) return std::unexpected(std::move(token.error()));
  return delegate_for(*token, options_.default_base_url)->stream(request, std::move(events));
}

}  // namespace velmiros::runtime
