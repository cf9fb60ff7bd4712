// A driver made of an ordered list of drivers, each with a model id: a call goes to the first,
// and whenever one fails the same request goes to the next. The first success is the answer;
// when every entry fails, the last entry's error.
#pragma once

#include <string>
#include <vector>

#include "velmiros/runtime/llm/llm_driver.hpp"

namespace velmiros::runtime {

struct FallbackEntry {
  SharedLlmDriver driver;
  std::string model;  // empty: the request keeps the caller's model
};

class FallbackDriver final : public LlmDriver {
 public:
  static constexpr std::string_view kNoDriversMessage = "No drivers configured in fallback chain";

  explicit FallbackDriver(std::vector<FallbackEntry> drivers) : drivers_(std::move(drivers)) {}

  std::expected<CompletionResponse, LlmError> complete(
      const CompletionRequest& request) const override;
  // Every entry tried streams into the caller's one channel; events of a failed entry stay sent.
  std::expected<CompletionResponse, LlmError> stream(const CompletionRequest& request,
                                                     StreamEventSender events) const override;

  const std::vector<FallbackEntry>& drivers() const { return drivers_; }

 private:
  template <class Call>
  std::expected<CompletionResponse, LlmError> try_in_turn(const CompletionRequest& request,
                                                          bool streaming, Call&& call) const;

  std::vector<FallbackEntry> drivers_;
};

}  // namespace velmiros::runtime
