// The instrumenting driver: each call passed through and counted per provider.
#include "velmiros/runtime/llm/instrumenting_driver.hpp"

#include <chrono>
#include <limits>

namespace velmiros::runtime {
namespace {

// Counts one call from construction to destruction, so that a call that ends by an exception
// still leaves in_flight where it was.
class CallCount {
 public:
  // Both arguments are held by reference, so the registry and the provider name must outlive this
  // object.
  CallCount(LlmMetricsRegistry& metrics, const std::string& provider)
      : metrics_(metrics), provider_(provider), start_(std::chrono::steady_clock::now()) {
    auto counters = metrics_.entry(provider_);
    counters->requests_total.fetch_add(1);
    counters->in_flight.fetch_add(1);
  }
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;

  void failed() { failed_ = true; }

  // Looks the provider's counters up again, records the elapsed time and lowers in_flight;
  // errors_total rises only if failed() was called first.
  ~CallCount() {
    auto counters = metrics_.entry(provider_);
    if (failed_) counters->errors_total.fetch_add(1);
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // A negative duration is added as 0, since the cast to unsigned would turn it into a huge
    // number.
    counters->latency_ns_sum.fetch_add(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
    counters->latency_count.fetch_add(1);
    counters->in_flight.fetch_sub(1);
  }

 private:
  LlmMetricsRegistry& metrics_;
  const std::string& provider_;
  std::chrono::steady_clock::time_point start_;
  bool failed_ = false;
};

}  // namespace

// The CallCount is built before the call runs and destroyed after it, so the latency spans the
// whole inner call. A result that holds an error is marked through failed() and still returned
// unchanged.
template <class Call>
std::expected<CompletionResponse, LlmError> InstrumentingLlmDriver::counted(Call&& call) const {
  CallCount count(*metrics_, provider_);
  auto result = call();
  if (!result) count.failed();
  return result;
}

std::expected<CompletionResponse, LlmError> InstrumentingLlmDriver::complete(
    const CompletionRequest& request) const {
  return counted([&] { return inner_->complete(request); });
}

std::expected<CompletionResponse, LlmError> InstrumentingLlmDriver::stream(
    const CompletionRequest& request, StreamEventSender events) const {
  // Moving the sender on works because counted() runs this lambda exactly once.
  return counted([&] { return inner_->stream(request, std::move(events)); });
}

}  // namespace velmiros::runtime
