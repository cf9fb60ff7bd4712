// The instrumenting driver: calls, errors and latency counted, and in-flight counts released on
// every exit.
#include "velmiros/runtime/llm/instrumenting_driver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "fake_llm_driver.hpp"

namespace velmiros::runtime {
namespace {

TEST(InstrumentingLlmDriver, CountsCallsErrorsAndLatency) {
  auto metrics = std::make_shared<LlmMetricsRegistry>();
  auto inner = std::make_shared<FakeLlmDriver>();
  inner->fail(LlmError::http("down"));
  inner->answer(text_response("ok"), {"o", "k"});
  InstrumentingLlmDriver driver("groq", inner, metrics);

  EXPECT_FALSE(driver.complete({}));
  auto counters = metrics->entry("groq");
  EXPECT_EQ(counters->requests_total.load(), 1u);
  EXPECT_EQ(counters->errors_total.load(), 1u);
  EXPECT_EQ(counters->in_flight.load(), 0);
  EXPECT_EQ(counters->latency_count.load(), 1u);

  auto channel = StreamChannel::make();
  ASSERT_TRUE(driver.stream({}, std::move(channel.sender)));
  EXPECT_EQ(std::get<stream_events::TextDelta>(*channel.receiver.recv()).text, "o");
  EXPECT_EQ(counters->requests_total.load(), 2u);  // a stream counts once
  EXPECT_EQ(counters->errors_total.load(), 1u);
  EXPECT_EQ(counters->latency_count.load(), 2u);
}

// A driver that blocks until released, to look at the counters mid-call, and that throws when
// asked to, to check that a call that ends abnormally still lowers in_flight.
class GatedDriver final : public LlmDriver {
 public:
  std::promise<void> entered;
  std::shared_future<void> release;
  bool throw_instead = false;
  std::expected<CompletionResponse, LlmError> complete(const CompletionRequest&) const override {
    if (throw_instead) throw std::runtime_error("driver bug");
    const_cast<std::promise<void>&>(entered).set_value();
    release.wait();
    return CompletionResponse{};
  }
};

TEST(InstrumentingLlmDriver, InFlightWhileRunningAndReleasedOnEveryExit) {
  auto metrics = std::make_shared<LlmMetricsRegistry>();
  auto gated = std::make_shared<GatedDriver>();
  std::promise<void> release;
  gated->release = release.get_future().share();
  InstrumentingLlmDriver driver("p", gated, metrics);
  auto call = std::async(std::launch::async, [&] { return driver.complete({}); });
  gated->entered.get_future().wait();
  auto counters = metrics->entry("p");
  EXPECT_EQ(counters->in_flight.load(), 1);
  EXPECT_EQ(counters->requests_total.load(), 1u);
  EXPECT_EQ(counters->latency_count.load(), 0u);
  release.set_value();
  EXPECT_TRUE(call.get());
  EXPECT_EQ(counters->in_flight.load(), 0);

  auto throwing = std::make_shared<GatedDriver>();
  throwing->throw_instead = true;
  InstrumentingLlmDriver failing("q", throwing, metrics);
  EXPECT_THROW(failing.complete({}), std::runtime_error);
  EXPECT_EQ(metrics->entry("q")->in_flight.load(), 0);
}

}  // namespace
}  // namespace velmiros::runtime
