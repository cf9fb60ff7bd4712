// The driver interface's default stream and the stream channel's close.
#include "velmiros/runtime/llm/llm_driver.hpp"

#include <gtest/gtest.h>

#include "fake_llm_driver.hpp"

namespace velmiros::runtime {
namespace {

// Checks what the driver interface's default stream() sends for a driver that can only answer
// whole, and how the channel between sender and receiver closes. A stream test makes a channel,
// moves the sender into stream() and reads the queued events after the call has returned. drain()
// reads until recv gives no event, which happens when the channel is closed and empty or after 500
// ms of silence. Moving the sender away matters, because one left in the test would keep the
// channel open and drain() would end only by that wait.
std::vector<StreamEvent> drain(StreamEventReceiver& receiver) {
  std::vector<StreamEvent> events;
  while (auto event = receiver.recv(std::chrono::milliseconds(500))) events.push_back(*event);
  return events;
}

// A driver that only answers whole, so that stream() is the default one.
class WholeAnswerDriver final : public LlmDriver {
 public:
  explicit WholeAnswerDriver(std::expected<CompletionResponse, LlmError> answer)
      : answer_(std::move(answer)) {}
  // Ignores the request and hands out a copy of the stored answer or error, so repeated calls give
  // the same result.
  std::expected<CompletionResponse, LlmError> complete(const CompletionRequest&) const override {
    return answer_;
  }

 private:
  std::expected<CompletionResponse, LlmError> answer_;
};

TEST(DefaultStream, SendsTheTextOnceAndThenContentComplete) {
  // "Hel" and "lo" are separate blocks with a tool call behind them. They must arrive as the
  // single delta "Hello", and the tool call must not make an event of its own.
  CompletionResponse response = text_response("Hel");
  response.content.push_back(types::ContentBlock{types::ContentBlock::Text{"lo", {}}});
  response.content.push_back(
      types::ContentBlock{types::ContentBlock::ToolUse{"t1", "web", {{"q", 1}}, {}}});
  response.stop_reason = StopReason::ToolUse;
  response.usage.input_tokens = 7;
  WholeAnswerDriver driver(response);

  auto channel = StreamChannel::make();
  auto result = driver.stream({}, std::move(channel.sender));
  ASSERT_TRUE(result);
  // The return value is the whole response, tool call included, so the caller still gets what was
  // not sent as an event.
  EXPECT_EQ(*result, response);
  const auto events = drain(channel.receiver);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<stream_events::TextDelta>(events[0]).text, "Hello");
  EXPECT_EQ(std::get<stream_events::ContentComplete>(events[1]),
            (stream_events::ContentComplete{StopReason::ToolUse, response.usage}));
}

TEST(DefaultStream, NoTextSendsOnlyContentComplete) {
  // A default response has no text. No empty delta is sent for it, yet the closing event still
  // comes.
  WholeAnswerDriver driver(CompletionResponse{});
  auto channel = StreamChannel::make();
  ASSERT_TRUE(driver.stream({}, std::move(channel.sender)));
  const auto events = drain(channel.receiver);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<stream_events::ContentComplete>(events[0]));
}

TEST(DefaultStream, FailureSendsNothing) {
  NoProviderDriver driver;
  auto channel = StreamChannel::make();
  auto result = driver.stream({}, std::move(channel.sender));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Missing API key: No LLM provider configured. Set an API key (e.g. GROQ_API_KEY) and "
            "restart, configure a provider via the dashboard, or use Ollama for local models (no "
            "API key needed).");
  // The failure is told by the return value alone; whoever reads the channel sees it end without
  // an event.
  EXPECT_TRUE(drain(channel.receiver).empty());
}

TEST(DefaultStream, ReceiverGoneStillReturnsTheAnswer) {
  WholeAnswerDriver driver(text_response("answer"));
  // There is room for one event only, and the receiver is gone before the stream starts, so the
  // sends can't succeed.
  auto channel = StreamChannel::make(1);
  { auto gone = std::move(channel.receiver); }
  auto result = driver.stream({}, std::move(channel.sender));
  // Refused sends are no failure of the call, because the answer was already complete before
  // anything was sent.
  ASSERT_TRUE(result);
  EXPECT_EQ(completion_text(*result), "answer");
}

TEST(StreamChannel, ClosesWhenTheLastSenderIsGone) {
  auto channel = StreamChannel::make();
  {
    // Copies share one channel, so both must go: the original is replaced with an empty sender and
    // the copy ends with this block.
    StreamEventSender copy = channel.sender;
    copy.send(stream_events::TextDelta{"a"});
    channel.sender = StreamEventSender();
  }
  // The event queued before the close is still delivered; "closed" is reported only after it.
  EXPECT_TRUE(channel.receiver.recv(std::chrono::milliseconds(100)));
  EXPECT_EQ(channel.receiver.recv(std::chrono::milliseconds(100)).error(), base::WaitError::closed);
}

// A receiver that goes away, by its end or by being replaced with an empty one, closes the
// channel: a sender with a full queue is refused at once instead of waiting out its send time.
TEST(StreamChannel, AReceiverThatGoesAwayRefusesTheNextSendAtOnce) {
  // Lambdas without captures turn into plain function pointers, which lets the table hold each way
  // of leaving next to its name.
  const struct {
    const char* how;
    void (*leave)(StreamEventReceiver&);
  } cases[] = {
      {"dropped", [](StreamEventReceiver& receiver) { auto gone = std::move(receiver); }},
      {"replaced", [](StreamEventReceiver& receiver) { receiver = {}; }},
  };
  for (const auto& c : cases) {
    auto channel = StreamChannel::make(1);
    // Fills the only place in the queue, so the next send could only wait or be refused.
    ASSERT_TRUE(channel.sender.send(stream_events::TextDelta{"fills the queue"})) << c.how;
    c.leave(channel.receiver);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.sender.send(stream_events::TextDelta{"nobody reads this"})) << c.how;
    // A wide bound, so that a slow machine doesn't fail the test; the refusal itself needs no
    // waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.how;
  }
}

}  // namespace
}  // namespace velmiros::runtime
