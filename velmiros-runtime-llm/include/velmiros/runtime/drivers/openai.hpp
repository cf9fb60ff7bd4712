// The driver for every provider of the OpenAI chat-completions protocol (OpenAI itself, Azure
// OpenAI, Groq, DeepSeek, Moonshot, OpenRouter, local servers ...): how a completion request
// becomes the URL, headers and body of a call, the provider and model adaptations of that body,
// and the two completions, whole and streamed.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/runtime/drivers/openai_wire.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"

namespace velmiros::runtime {

class DriverCall;

// The API version of Azure OpenAI deployment URLs.
inline constexpr std::string_view kAzureApiVersion = "2024-10-21";

class OpenAiDriver final : public LlmDriver {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  OpenAiDriver(std::string api_key, std::string base_url, HeaderList extra_headers,
               SharedHttpClient client, bool azure);
  // The key's whole buffer is overwritten with zeros.
  ~OpenAiDriver() override;
  OpenAiDriver(const OpenAiDriver&) = delete;
  OpenAiDriver& operator=(const OpenAiDriver&) = delete;

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;
  bool tells_when_sent() const override { return true; }

  // A driver like this one whose extra headers are `headers`.
  std::shared_ptr<OpenAiDriver> with_extra_headers(HeaderList headers) const;

  // The body without the keys that only one of the two completions sets. It borrows the
  // request's system prompt and plain message texts: `request` must outlive it.
  OaiRequest build_oai_request(const CompletionRequest& request) const;
  std::vector<OaiMessage> build_oai_messages(const CompletionRequest& request) const;
  std::string chat_completions_url(std::string_view model) const;
  // "authorization: Bearer <key>", or "api-key" for Azure; nothing without a key.
  std::optional<base::HttpHeader> openai_auth_header() const;
  // Moonshot endpoints and Kimi or "reasoner" models: temperature 0.6, thinking disabled,
  // and assistant messages carry their reasoning.
  bool is_reasoner_model(std::string_view model) const;

 private:
  // Either the 2xx answer to read or a reply rebuilt from an error body.
  struct Answer {
    std::optional<base::HttpResponse> response;
    std::optional<CompletionResponse> recovered;
  };
  std::expected<Answer, LlmError> send_with_repairs(
      OaiRequest& body, const DriverCall& call,
      std::function<bool(std::string_view)> on_chunk) const;
  std::vector<base::HttpHeader> headers() const;
  // The messages for a model that is (or is not) a reasoner, as is_reasoner_model tells.
  std::vector<OaiMessage> build_oai_messages(const CompletionRequest& request, bool reasoner) const;

  std::string api_key_;
  std::string base_url_;
  HeaderList extra_headers_;
  SharedHttpClient client_;
  bool azure_ = false;
};

// "gpt-5", "gpt5", "o1", "o3" and "o4" models take "max_completion_tokens".
bool uses_max_completion_tokens(std::string_view model);
// Models that refuse a temperature: the o-series, the small GPT-5 models and reasoning models.
bool rejects_temperature(std::string_view model);

// Appends the messages of one user message whose content is blocks: one "tool" message per
// tool result, then one "user" message with the text and image parts, when there are any.
void convert_user_blocks(const std::vector<types::ContentBlock>& blocks,
                         std::vector<OaiMessage>& out);

}  // namespace velmiros::runtime
