// The Reddit password grant, its cached token and the requests that carry it.
#include "reddit/reddit_token.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/channels/types/adapter_http.hpp"
#include "velmiros/channels/types/form_body.hpp"
#include "velmiros/channels/types/platform_json.hpp"

namespace velmiros::channels {
namespace {

constexpr auto kTokenMargin = std::chrono::seconds(300);
constexpr auto kDefaultLifetime = std::chrono::seconds(3600);

}  // namespace

std::optional<std::string> cached_reddit_token(RedditTokenCache& cache) {
  std::lock_guard lock(cache.mutex);
  if (cache.token && std::chrono::steady_clock::now() < cache.expires_at) return cache.token;
  return std::nullopt;
}

std::expected<base::HttpResponse, base::HttpError> request_reddit_token(
    const RedditCredentials& credentials, const RedditSettings& settings, std::stop_token stop) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = settings.token_url;
  std::string basic = credentials.client_id + ":" + credentials.client_secret.view();
  request.headers = {{"Authorization", "Basic " + base::base64_encode(basic)},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", std::string(kRedditUserAgent)}};
  extensions::wipe_text(basic);
  request.body = form_body({{"grant_type", "password"},
                            {"username", credentials.username},
                            {"password", credentials.password.view()}});
  request.timeout = settings.request_timeout;
  request.connect_timeout =
      std::min<std::chrono::milliseconds>(settings.request_timeout, std::chrono::seconds(10));
  request.max_body_bytes = 64 * 1024;
  request.stop = std::move(stop);
  auto response = base::http_request(std::move(request));
  return response;
}

std::optional<std::string> store_reddit_token(RedditTokenCache& cache,
                                              const nlohmann::json& answer) {
  auto token = json_text(json_member(answer, "access_token"));
  if (!token || token->empty()) return std::nullopt;
  std::chrono::seconds lifetime = kDefaultLifetime;
  if (auto seconds = json_unsigned(json_member(answer, "expires_in"));
      seconds && *seconds <= static_cast<std::uint64_t>(INT32_MAX)) {
    lifetime = std::chrono::seconds(static_cast<std::int64_t>(*seconds));
  }
  auto valid_for = lifetime > kTokenMargin ? lifetime - kTokenMargin : std::chrono::seconds(0);
  std::lock_guard lock(cache.mutex);
  cache.token = *token;
  cache.expires_at = std::chrono::steady_clock::now() + valid_for;
  return token;
}

base::HttpRequest reddit_api_request(const RedditSettings& settings, std::string method,
                                     std::string path, const std::string& token) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = settings.api_base + path;
  request.headers = {{"Authorization", "Bearer " + token},
                     {"User-Agent", std::string(kRedditUserAgent)}};
  request.timeout = settings.request_timeout;
  request.connect_timeout =
      std::min<std::chrono::milliseconds>(settings.request_timeout, std::chrono::seconds(10));
  return request;
}

std::string reddit_error_text(const base::HttpError& error, const RedditCredentials& credentials,
                              std::string_view token) {
  std::string text = mask_secret(error.message, credentials.client_secret.view());
  text = mask_secret(text, credentials.password.view());
  return mask_secret(text, token);
}

}  // namespace velmiros::channels
