// The HTTP client that drivers, probes and the embedding driver send through: the shared
// blocking client of velmiros-base with a user agent and time-outs fixed at construction. One
// client is shared by every driver that the factory builds with the same settings.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"

namespace velmiros::runtime {

inline constexpr std::string_view kLlmUserAgent = "marlquin/0.3.48";

struct HttpClientSettings {
  std::string user_agent;                                        // empty: no User-Agent header
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};  // the whole exchange
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A driver waits 1, 2 and 3 steps before its retries of a rate-limited or overloaded call.
  std::chrono::milliseconds retry_step{std::chrono::seconds(2)};
};

class LlmHttpClient {
 public:
  explicit LlmHttpClient(HttpClientSettings settings = {}) : settings_(std::move(settings)) {}

  const HttpClientSettings& settings() const { return settings_; }

  // Sends the request with the client's user agent and time-outs. A header value holding a
  // line break or NUL is refused before anything is sent (HttpErrorKind::invalid_request).
  std::expected<base::HttpResponse, base::HttpError> send(base::HttpRequest request) const;

 private:
  HttpClientSettings settings_;
};

using SharedHttpClient = std::shared_ptr<const LlmHttpClient>;

using base::http_reason_phrase;

}  // namespace velmiros::runtime
