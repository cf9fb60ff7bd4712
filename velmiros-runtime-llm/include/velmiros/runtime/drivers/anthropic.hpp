// The driver of the Anthropic Messages API (also Anthropic models through OpenRouter and the
// MiniMax models of the OpenCode gateway): the request with its prompt-cache markers, the
// request cycle with its retries, and the two completions, whole and streamed.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "velmiros/runtime/drivers/anthropic_wire.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"

namespace velmiros::runtime {

class DriverCall;

inline constexpr std::string_view kAnthropicApiVersion = "2023-06-01";

class AnthropicDriver final : public LlmDriver {
 public:
  // The key goes as "Bearer" authorization when the base URL is OpenRouter's or the OpenCode
  // gateway's, else in "x-api-key".
  AnthropicDriver(std::string api_key, std::string base_url, SharedHttpClient client);
  ~AnthropicDriver() override;
  AnthropicDriver(const AnthropicDriver&) = delete;
  AnthropicDriver& operator=(const AnthropicDriver&) = delete;

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;

  bool bearer_auth() const { return bearer_auth_; }

 private:
  // The attempts of one call, up to the 2xx answer (whose body went to `on_chunk` when set).
  std::expected<base::HttpResponse, LlmError> send(
      const ApiRequest& body, const DriverCall& call,
      std::function<bool(std::string_view)> on_chunk) const;

  std::string api_key_;
  std::string base_url_;
  SharedHttpClient client_;
  bool bearer_auth_ = false;
};

// The Messages body of a completion request; `streaming` adds "stream": true.
ApiRequest build_api_request(const CompletionRequest& request, bool streaming);

// The stop reason of a reply's "stop_reason". A reply with tool calls asks for them unless the
// token limit cut it.
StopReason anthropic_stop_reason(std::string_view stop_reason, bool has_tool_calls);

// The share of input tokens read from the prompt cache, in whole percent.
std::uint8_t cache_hit_rate(std::uint64_t input, std::uint64_t cache_write,
                            std::uint64_t cache_read);

}  // namespace velmiros::runtime
