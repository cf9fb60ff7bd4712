// The one interface through which the kernel, the agent loop, compaction and the API call any
// LLM provider. Drivers are shared between threads behind a shared pointer; their calls block
// the calling thread until the answer is complete.
#pragma once

#include <expected>
#include <memory>

#include "velmiros/runtime/llm/completion.hpp"
#include "velmiros/runtime/llm/llm_error.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"

namespace velmiros::runtime {

class LlmDriver {
 public:
  virtual ~LlmDriver() = default;

  // Sends one request and returns the whole answer.
  virtual std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const = 0;

  // Sends one request, reporting progress through `events` while the answer arrives, and
  // returns the whole answer; the answer is authoritative and a failure returns its error
  // whatever was sent before. The default answers whole through complete() and then sends
  // the text as one TextDelta (when there is text) and ContentComplete.
  virtual std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                             StreamEventSender events) const;

  // Whether both calls send their requests through DriverCall on the calling thread, so that
  // the caller's ScopedSentHook runs when the request goes out (before the answer is read).
  virtual bool tells_when_sent() const { return false; }
};

using SharedLlmDriver = std::shared_ptr<const LlmDriver>;

// The kernel's placeholder when no provider could be set up: every call fails with
// MissingApiKey and kNoProviderMessage.
class NoProviderDriver final : public LlmDriver {
 public:
  static constexpr std::string_view kNoProviderMessage =
      "No LLM provider configured. Set an API key (e.g. GROQ_API_KEY) and restart, configure a "
      "provider via the dashboard, or use Ollama for local models (no API key needed).";

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
};

}  // namespace velmiros::runtime
