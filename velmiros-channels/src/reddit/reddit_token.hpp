// The password grant that the Reddit adapter's replies and its receive task share.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/channels/reddit/reddit_adapter.hpp"

namespace velmiros::channels {

struct RedditCredentials {
  std::string client_id;
  extensions::SecretText client_secret;
  std::string username;
  extensions::SecretText password;
};

// The token cache's token while it is fresh.
std::optional<std::string> cached_reddit_token(RedditTokenCache& cache);

// POSTs the password grant to the token endpoint.
std::expected<base::HttpResponse, base::HttpError> request_reddit_token(
    const RedditCredentials& credentials, const RedditSettings& settings, std::stop_token stop);

// Stores the answer's token with its lifetime (less 300 s); nothing when it carries no
// non-empty string "access_token".
std::optional<std::string> store_reddit_token(RedditTokenCache& cache,
                                              const nlohmann::json& answer);

// A request to the OAuth API with the bearer token and the adapter's user agent.
base::HttpRequest reddit_api_request(const RedditSettings& settings, std::string method,
                                     std::string path, const std::string& token);

// The HTTP client's error with every credential masked.
std::string reddit_error_text(const base::HttpError& error, const RedditCredentials& credentials,
                              std::string_view token = {});

}  // namespace velmiros::channels
