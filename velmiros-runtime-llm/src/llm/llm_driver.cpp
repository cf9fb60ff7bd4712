// The driver interface's default streaming call, and the driver that answers when no provider
// is configured.
#include "velmiros/runtime/llm/llm_driver.hpp"

namespace velmiros::runtime {

std::expected<CompletionResponse, LlmError> LlmDriver::stream(const CompletionRequest& request,
                                                              StreamEventSender events) const {
  auto response = complete(request);
  if (!response) return response;
  if (std::string text = completion_text(*response); !text.empty()) {
    events.send(stream_events::TextDelta{std::move(text)});
  }
  events.send(stream_events::ContentComplete{response->stop_reason, response->usage});
  return response;
}

std::expected<CompletionResponse, LlmError> NoProviderDriver::complete(
    const CompletionRequest&) const {
  return std::unexpected(LlmError::missing_api_key(std::string(kNoProviderMessage)));
}

}  // namespace velmiros::runtime
