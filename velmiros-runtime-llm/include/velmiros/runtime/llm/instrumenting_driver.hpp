// The wrapper that every driver from the factory wears: it passes each call through and counts
// it per provider (started, failed, running, wall time) in the LLM metrics registry.
#pragma once

#include <string>

#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_metrics.hpp"

namespace velmiros::runtime {

class InstrumentingLlmDriver final : public LlmDriver {
 public:
  InstrumentingLlmDriver(std::string provider, SharedLlmDriver inner, SharedLlmMetrics metrics)
      : provider_(std::move(provider)), inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  // The caller's sender goes to the wrapped driver itself: events reach the caller unchanged.
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;
  bool tells_when_sent() const override { return inner_->tells_when_sent(); }

  const std::string& provider() const { return provider_; }
  const SharedLlmDriver& inner() const { return inner_; }

 private:
  template <class Call>
  std::expected<CompletionResponse, LlmError> counted(Call&& call) const;

  std::string provider_;
  SharedLlmDriver inner_;
  SharedLlmMetrics metrics_;
};

}  // namespace velmiros::runtime
