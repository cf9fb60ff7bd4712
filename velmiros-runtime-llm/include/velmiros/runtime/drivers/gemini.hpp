// The driver of the Gemini generateContent API with an API key: how a conversation becomes
// Gemini contents (tool calls, tool results, images and the thought signatures that travel in
// the blocks' provider metadata), the request cycle, and the two completions.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/runtime/drivers/gemini_wire.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"

namespace velmiros::runtime {

class DriverCall;

class GeminiDriver final : public LlmDriver {
 public:
  GeminiDriver(std::string api_key, std::string base_url, SharedHttpClient client);
  ~GeminiDriver() override;
  GeminiDriver(const GeminiDriver&) = delete;
  GeminiDriver& operator=(const GeminiDriver&) = delete;

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;

  // The endpoint of a call, with the key in its "key" query parameter.
  std::string endpoint_url(std::string_view model, bool streaming) const;

 private:
  std::expected<base::HttpResponse, LlmError> send(
      const CompletionRequest& request, bool streaming, const DriverCall& call,
      std::function<bool(std::string_view)> on_chunk) const;

  std::string api_key_;
  std::string base_url_;
  SharedHttpClient client_;
};

struct GeminiContents {
  std::vector<GeminiContent> contents;
  std::optional<GeminiContent> system_instruction;
};

// The contents of a conversation: system messages left out, neighbours of one role merged,
// calls without a following result and results without a preceding call removed.
GeminiContents build_gemini_contents(std::span<const types::Message> messages,
                                     const std::optional<std::string>& system);
GeminiRequest build_gemini_request(const CompletionRequest& request);
// One tool holding a declaration per definition (schemas rewritten for the reduced dialect);
// none without definitions. Vertex AI takes the same.
std::vector<GeminiTool> gemini_tools(std::span<const types::ToolDefinition> definitions);

// The message of a refused call: "<status>: <message>" of a Gemini error body, a fixed text for
// an HTML page, else the body itself.
std::string gemini_error_message(std::string_view body);

// The thought signature kept in a block's provider metadata, if it holds one.
std::optional<std::string> thought_signature_of(const std::optional<nlohmann::json>& metadata);
// The provider metadata that carries a signature, or none.
std::optional<nlohmann::json> signature_metadata(const std::optional<std::string>& signature);

// Completes a Gemini or Vertex AI response from its content and calls: the stop reason (tool
// use when there are calls, else the token limit when the finish says "MAX_TOKENS", else the
// end of the turn), the token counts and the vitals of its text.
void settle_google_response(CompletionResponse& response,
                            const std::optional<std::string>& finish_reason,
                            std::uint64_t input_tokens, std::uint64_t output_tokens);

// "call_" and the 32 hex digits of a fresh random UUID.
std::string new_gemini_call_id();

}  // namespace velmiros::runtime
