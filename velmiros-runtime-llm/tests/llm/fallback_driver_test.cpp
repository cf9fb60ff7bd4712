// The fallback driver over chains of fake drivers: each error kind moves on with its warning, the
// last error, the entry's model in the copy, streams, and an empty chain.
#include "velmiros/runtime/llm/fallback_driver.hpp"

#include <gtest/gtest.h>

#include "fake_llm_driver.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/llm/llm_error_classification.hpp"

namespace velmiros::runtime {
namespace {

// Runs a fallback chain of two fake drivers and checks what the caller, each driver and the log
// get to see. A test queues a failure on the primary and an answer or failure on the fallback,
// calls complete or stream, and then inspects the result, the recorded requests or the captured
// warnings. The primary's entry has an empty model, which keeps the caller's, while the fallback's
// entry puts backup-model in its place. The final test uses a chain with no entries.
struct Chain {
  std::shared_ptr<FakeLlmDriver> primary = std::make_shared<FakeLlmDriver>();
  std::shared_ptr<FakeLlmDriver> fallback = std::make_shared<FakeLlmDriver>();
  // Members are initialised in the order of declaration, so driver must stay below the two
  // pointers it is built from.
  FallbackDriver driver{{{primary, ""}, {fallback, "backup-model"}}};
};

CompletionRequest request(std::string model = "asked-model") {
  CompletionRequest r;
  r.model = std::move(model);
  return r;
}

// Keeps only the warn level, so records of other levels cannot upset a test that counts warnings.
std::vector<base::LogRecord> warnings(const base::LogCapture& capture) {
  std::vector<base::LogRecord> out;
  for (auto& record : capture.records()) {
    if (record.level == base::LogLevel::warn) out.push_back(record);
  }
  return out;
}

TEST(FallbackDriver, OverloadedPrimaryFallsThroughWithOneWarning) {
  Chain chain;
  chain.primary->fail(LlmError::overloaded(500));
  chain.fallback->answer(text_response("from backup"));
  base::LogCapture capture;
  auto result = chain.driver.complete(request());
  ASSERT_TRUE(result);
  EXPECT_EQ(completion_text(*result), "from backup");
  const auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "Driver rate-limited/overloaded, trying next fallback");
  EXPECT_EQ(logged[0].fields[0].key, "driver_index");
  // The index counts from 0, so the failed primary is 0. std::get throws if the field was logged
  // with another type.
  EXPECT_EQ(std::get<std::uint64_t>(logged[0].fields[0].value), 0u);
}

TEST(FallbackDriver, EveryErrorKindMovesOnWithItsOwnWarning) {
  for (LlmError error : {LlmError::authentication_failed("bad key"), LlmError::http("reset"),
                         LlmError::model_not_found("m")}) {
    // A new chain and capture for each error keep a warning from one pass from satisfying the
    // check in the next.
    Chain chain;
    chain.primary->fail(error);
    chain.fallback->answer(text_response("ok"));
    base::LogCapture capture;
    EXPECT_TRUE(chain.driver.complete(request())) << error.text();
    EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Fallback driver failed, trying next"));
  }
}

TEST(FallbackDriver, AllFailingReturnsTheLastError) {
  Chain chain;
  chain.primary->fail(LlmError::rate_limited(2000));
  chain.fallback->fail(LlmError::api(500, "boom"));
  auto result = chain.driver.complete(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LlmError::api(500, "boom"));
  // The caller classifies what it got back: the last entry's error.
  EXPECT_EQ(classify_llm_error(result.error().text(), result.error().status).category,
            LlmErrorCategory::Overloaded);
}

TEST(FallbackDriver, EntryModelReplacesTheCallersOnlyInTheCopy) {
  Chain chain;
  chain.primary->fail(LlmError::http("x"));
  chain.fallback->answer(text_response("ok"));
  CompletionRequest original = request("asked-model");
  ASSERT_TRUE(chain.driver.complete(original));
  EXPECT_EQ(chain.primary->requests()[0].model, "asked-model");
  EXPECT_EQ(chain.fallback->requests()[0].model, "backup-model");
  EXPECT_EQ(original.model, "asked-model");
}

TEST(FallbackDriver, StreamKeepsTheFailedEntrysEventsInTheOneChannel) {
  Chain chain;
  // The strings are sent as text events before the failure is returned. They cannot be taken back,
  // so the receiver sees par, tial, who, le, while the returned result holds only whole.
  chain.primary->fail(LlmError::overloaded(0), {"par", "tial"});
  chain.fallback->answer(text_response("whole"), {"who", "le"});
  auto channel = StreamChannel::make();
  base::LogCapture capture;
  auto result = chain.driver.stream(request(), std::move(channel.sender));
  ASSERT_TRUE(result);
  EXPECT_EQ(completion_text(*result), "whole");
  std::vector<std::string> texts;
  // The loop ends when recv yields no event, either because the channel is closed or because 200
  // ms have passed.
  while (auto event = channel.receiver.recv(std::chrono::milliseconds(200))) {
    texts.push_back(std::get<stream_events::TextDelta>(*event).text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"par", "tial", "who", "le"}));
  EXPECT_TRUE(capture.contains(base::LogLevel::warn,
                               "Driver rate-limited/overloaded (stream), trying next fallback"));
}

TEST(FallbackDriver, EmptyChainFailsAtOnce) {
  FallbackDriver empty({});
  base::LogCapture capture;
  EXPECT_EQ(empty.complete(request()).error(),
            LlmError::api(0, "No drivers configured in fallback chain"));
  auto channel = StreamChannel::make();
  EXPECT_EQ(empty.stream(request(), std::move(channel.sender)).error().text(),
            "API error (0): No drivers configured in fallback chain");
  // Expecting closed and not a timeout shows that the sender is released even when no driver ran,
  // so a reader is not left waiting.
  EXPECT_EQ(channel.receiver.recv(std::chrono::milliseconds(100)).error(), base::WaitError::closed);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace velmiros::runtime
