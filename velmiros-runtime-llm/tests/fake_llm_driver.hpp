// A scripted LlmDriver for tests: each call takes the next scripted outcome (a response, with
// the text deltas it streams first, or an error) and records the request it was given.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "velmiros/runtime/llm/llm_driver.hpp"

namespace velmiros::runtime {

class FakeLlmDriver final : public LlmDriver {
 public:
  struct Outcome {
    std::expected<CompletionResponse, LlmError> result;
    std::vector<std::string> deltas;  // sent as TextDelta events by stream() before the result
  };

  void answer(CompletionResponse response, std::vector<std::string> deltas = {}) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::move(response), std::move(deltas)});
  }
  void fail(LlmError error, std::vector<std::string> deltas = {}) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::unexpected(std::move(error)), std::move(deltas)});
  }

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override {
    return next(request).result;
  }
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override {
    Outcome outcome = next(request);
    for (auto& delta : outcome.deltas) events.send(stream_events::TextDelta{delta});
    return outcome.result;
  }

  std::vector<CompletionRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Outcome next(CompletionRequest request) const {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (script_.empty()) return {std::unexpected(LlmError::http("script exhausted")), {}};
    Outcome outcome = std::move(script_.front());
    script_.pop_front();
    return outcome;
  }

  mutable std::mutex mutex_;
  mutable std::deque<Outcome> script_;
  mutable std::vector<CompletionRequest> requests_;
};

inline CompletionResponse text_response(std::string text) {
  CompletionResponse response;
  response.content.push_back(types::ContentBlock{types::ContentBlock::Text{std::move(text), {}}});
  return response;
}

}  // namespace velmiros::runtime
