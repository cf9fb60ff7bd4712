// The LlmDriver of the native inference server: a completion request becomes one stateless
// InferRequest (POST /velmir/v1/infer, or /velmir/v1/infer/stream when streaming), and the
// server's answer becomes one text block. The driver keeps nothing between calls; sessions are
// the turn loop's (native_infer_sessions.hpp).
#pragma once

#include "velmiros/runtime/drivers/native_infer_client.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"

namespace velmiros::runtime {

// The InferRequest of a completion request: the system prompt and the conversation as chat
// messages, the tools as contracts, the small-talk verdict as `suppress_tools_for_turn`, and
// the tool floors as profiles.
InferRequest infer_request_for_completion(const CompletionRequest& request,
                                          const EnvLookup& env = process_env());
// The answer as one text block, end of turn, with the server's token counts and cost. Tool
// calls of the server are not passed on: the driver answers text only.
CompletionResponse completion_from_infer(const InferResponse& response);

class NativeInferDriver final : public LlmDriver {
 public:
  explicit NativeInferDriver(NativeInferClient client) : client_(std::move(client)) {}

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;
  bool tells_when_sent() const override { return true; }

  const NativeInferClient& client() const { return client_; }

 private:
  NativeInferClient client_;
};

}  // namespace velmiros::runtime
