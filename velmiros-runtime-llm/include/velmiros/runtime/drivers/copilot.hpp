// The driver of the code-assistant provider: a GitHub token exchanged for a short-lived API
// token (cached until shortly before it expires), and every completion run through an
// OpenAI-compatible driver built for the call, at the endpoint the token names, with the
// editor identification headers.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"

namespace velmiros::runtime {

// The host of GitHub's REST API, which serves the token exchange.
inline constexpr std::string_view kGithubApiRoot = "https://api.github.com";

// A cached token is exchanged again once it is this close to its expiry.
inline constexpr std::chrono::seconds kCopilotRenewMargin{300};

struct CopilotDriverOptions {
  // Where the exchange is sent (tests point it at a local server).
  std::string github_api_root = std::string(kGithubApiRoot);
  // The chat API used when the token names no HTTPS proxy endpoint.
  std::string default_base_url = std::string(endpoints::kCopilot);
};

// One API token obtained by an exchange; its bytes are wiped when a copy is released.
struct CopilotToken {
  std::string token;
  std::string base_url;
  std::chrono::steady_clock::time_point expires_at;

  CopilotToken() = default;
  CopilotToken(std::string token, std::string base_url,
               std::chrono::steady_clock::time_point expires_at);
  CopilotToken(const CopilotToken& other) = default;
  CopilotToken& operator=(const CopilotToken& other);
  ~CopilotToken();
};

// The proxy endpoint a token text names: the rest of the last ";"-separated field that starts
// with "proxy-ep=" once trimmed, or nullopt.
std::optional<std::string> copilot_proxy_endpoint(std::string_view token);

class CopilotDriver final : public LlmDriver {
 public:
  explicit CopilotDriver(std::string github_token, CopilotDriverOptions options = {});
  ~CopilotDriver() override;
  CopilotDriver(const CopilotDriver&) = delete;
  CopilotDriver& operator=(const CopilotDriver&) = delete;

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;

  // A valid API token: the cached one while it is more than the renew margin from its expiry,
  // else a new exchange (no lock is held while it runs).
  std::expected<CopilotToken, LlmError> copilot_api_token() const;

 private:
  std::expected<CopilotToken, std::string> exchange() const;

  struct SharedCache {
    std::mutex mutex;
    std::optional<CopilotToken> token;
  };

  std::string github_token_;
  CopilotDriverOptions options_;
  std::shared_ptr<SharedCache> cache_ = std::make_shared<SharedCache>();
};

}  // namespace velmiros::runtime
