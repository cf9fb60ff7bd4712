// The relay of a streamed turn: text batching (100 ms or 200 bytes, flushed before any other
// frame), the frames of tool, phase and telemetry events at each verbosity, and the summary.
#include "velmiros/api/ws/stream_forwarder.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ws/fake_ws_connection.hpp"

namespace velmiros::api {
namespace {

namespace ev = runtime::stream_events;
using namespace std::chrono_literals;
using testing::FakeWsConnection;

// Runs ws_stream_forwarder on its own thread between a real event channel and a fake connection. A
// test emits events, then calls finish() to close the channel and collect the summary.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channel = runtime::StreamChannel::make(64);
    events_ = std::move(channel.sender);
    receiver_ = std::move(channel.receiver);
    sender_ = make_ws_sender(connection_);
    // Taken before the forwarder starts and before the first event, so the times measured from it
    // include the whole batching wait.
    started_ = std::chrono::steady_clock::now();
    // The async policy forces a thread at once; a deferred task would not run until get(), and no
    // frame would appear while the test waits. The task reads the members through `this`, so the
    // channel and the sender must be set first.
    summary_ = std::async(std::launch::async,
                          [this] { return ws_stream_forwarder(receiver_, sender_, verbosity_); });
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only emit(), not the
  // test.
  void emit(runtime::StreamEvent event) { ASSERT_TRUE(events_.send(std::move(event))); }
  // To be called once per test, since get() empties the future. Dropping the sender is what lets
  // the forwarder finish; without it get() would wait on.
  WsTurnSummary finish() {
    events_ = {};  // the turn ends: the channel closes
    return summary_.get();
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& f : connection_->frames()) out.push_back(f["type"]);
    return out;
  }

  std::shared_ptr<FakeWsConnection> connection_ = std::make_shared<FakeWsConnection>();
  WsSender sender_;
  WsVerbosity verbosity_ = make_ws_verbosity();
  runtime::StreamEventSender events_;
  runtime::StreamEventReceiver receiver_;
  std::chrono::steady_clock::time_point started_;
  // Declared last and so destroyed first: the future of std::async waits for its task, which still
  // uses the members above.
  std::future<WsTurnSummary> summary_;
};

TEST_F(ForwarderTest, SmallDeltasAreBatchedForAHundredMilliseconds) {
  emit(ev::TextDelta{"Hel"});
  emit(ev::TextDelta{"lo"});
  // Both deltas arrive well within one batching period, so a single frame carries "Hello".
  ASSERT_TRUE(connection_->wait_for_sent(1, 2s));
  auto sent = connection_->sent();
  EXPECT_EQ(nlohmann::json::parse(sent[0].text),
            (nlohmann::json{{"type", "text_delta"}, {"content", "Hello"}}));
  // Ten milliseconds below the batching time, as slack for clocks and scheduling.
  EXPECT_GE(sent[0].at - started_, 90ms);
  // Pending text with only usage after it waits for the timer too; the end flushes the rest.
  emit(ev::TextDelta{" world"});
  // Usage is no frame for the client, so it does not push the pending text out; 30 ms later there
  // is still one frame.
  emit(ev::ContentComplete{runtime::StopReason::EndTurn, {1, 2, 3, 4}});
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(connection_->sent().size(), 1u);
  auto summary = finish();
  EXPECT_EQ(types(), (std::vector<std::string>{"text_delta", "text_delta"}));
  // The reply text is gathered over the whole turn, across the two frames it was sent in.
  EXPECT_EQ(summary.reply_text, "Hello world");
}

TEST_F(ForwarderTest, TwoHundredPendingBytesOrAnotherEventFlushAtOnceInOrder) {
  emit(ev::TextDelta{std::string(150, 'a')});
  // The first 150 bytes stay below the limit and wait; the next 60 take the total past 200. The
  // batch is not cut at 200.
  emit(ev::TextDelta{std::string(60, 'b')});  // 210 pending bytes: out at once, whole
  ASSERT_TRUE(connection_->wait_for_sent(1, 2s));
  // Sooner than the timer could have fired, so it was the size that caused the flush.
  EXPECT_LT(connection_->sent()[0].at - started_, 90ms);
  EXPECT_EQ(connection_->frames()[0]["content"].get<std::string>().size(), 210u);
  // Only 15 bytes and far from due by time, yet this text must reach the client before the tool's
  // frames, or the chat would show them out of order.
  emit(ev::TextDelta{"before the tool"});
  // One event, two frames: the typing state and then tool_start.
  emit(ev::ToolUseStart{"t1", "file_read"});
  emit(ev::ToolInputDelta{""});  // no frame of its own
  emit(ev::ThinkingDelta{"hmm"});
  emit(ev::PhaseChange{"tool_use", std::nullopt});
  finish();
  auto frames = connection_->frames();
  // Two text frames, two for the tool start and one for the phase. The empty input delta and the
  // thinking delta add none.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1], (nlohmann::json{{"type", "text_delta"}, {"content", "before the tool"}}));
  EXPECT_EQ(frames[2],
            (nlohmann::json{{"type", "typing"}, {"state", "tool"}, {"tool", "file_read"}}));
  EXPECT_EQ(frames[3],
            (nlohmann::json{{"type", "tool_start"}, {"id", "t1"}, {"tool", "file_read"}}));
  EXPECT_EQ(frames[4],
            (nlohmann::json{{"type", "phase"}, {"phase", "tool_use"}, {"detail", nullptr}}));
}

TEST_F(ForwarderTest, TheSummarySumsUsageAndKeepsTheLastCompressedInput) {
  // The fields are input, output, cache creation and cache read tokens, in that order, so three
  // rounds give 30, 6, 3 and 15.
  for (int i = 0; i < 3; ++i)
    emit(ev::ContentComplete{runtime::StopReason::EndTurn, {10, 2, 1, 5}});
  emit(ev::TurnMetadata{{{"compression_stats",
                          {{"compressed_input", "short"},
                           {"compression_savings_pct", 40},
                           {"eco_counterfactual", {{"applied_mode", "balanced"}}},
                           {"adaptive_eco_reason_codes", {"a", "b"}}}}}});
  // The second report mostly replaces the first: savings go from 40 to 12, the null counterfactual
  // and the absent reason codes clear the earlier ones. Only the empty compressed_input leaves
  // "short" in place.
  emit(ev::TurnMetadata{{{"compression_stats",
                          {{"compressed_input", ""},
                           {"compression_savings_pct", 12},
                           {"eco_counterfactual", nullptr}}}}});
  // A client that has gone loses frames, never the summary.
  connection_->break_connection();
  // 300 bytes are over the batch limit, so the forwarder tries to send on the broken connection.
  // It must carry on reading afterwards, or the reply text would be lost.
  emit(ev::TextDelta{std::string(300, 'x')});
  auto summary = finish();
  EXPECT_EQ(summary.input_tokens, 30u);
  EXPECT_EQ(summary.output_tokens, 6u);
  EXPECT_EQ(summary.cache_creation_input_tokens, 3u);
  EXPECT_EQ(summary.cache_read_input_tokens, 15u);
  EXPECT_EQ(summary.compressed_input, "short");
  EXPECT_EQ(summary.compression_savings_pct, 12);
  EXPECT_FALSE(summary.eco_counterfactual.has_value());
  EXPECT_FALSE(summary.adaptive_eco_reason_codes.has_value());
  EXPECT_EQ(summary.reply_text.size(), 300u);
  EXPECT_TRUE(connection_->sent().empty());
}

TEST(WsStreamEventJson, ToolTrafficIsCutToTheVerbosityLevel) {
  const std::string wide(300, 'r');
  std::string two_byte;
  // 300 characters of two bytes each, to tell a limit in characters from one in bytes.
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";
  nlohmann::json long_input = {{"text", std::string(600, 'i')}};
  nlohmann::json deep = 1;
  // 49 arrays around the number, one more than the 48 levels allowed.
  for (int i = 0; i < 49; ++i) deep = nlohmann::json::array({deep});
  struct Case {
    runtime::StreamEvent event;
    std::uint8_t level;
    std::optional<nlohmann::json> expected;
  };
  // The expected input is the start of its JSON text, not of the string inside, so the leading
  // {"text":" counts towards the 100.
  const auto input_text = [](const nlohmann::json& v, std::size_t n) {
    return v.dump().substr(0, n);
  };
  // At level 0 a result's text is left out unless it is an error, which is cut to 1024. Level 1
  // keeps 200 characters, here 400 bytes, and level 7 shows all 300. Tool input is hidden at level
  // 0 and cut to 100 at level 1; input nested too deeply is replaced by a marker. Text and
  // thinking give no frame here even at level 2, as the forwarder batches text itself.
  const Case cases[] = {
      {ev::ToolResultReady{"t", "shell", wide, false}, 0,
       nlohmann::json{
           {"type", "tool_result"}, {"id", "t"}, {"tool", "shell"}, {"is_error", false}}},
      {ev::ToolResultReady{"t", "shell", std::string(2000, 'e'), true}, 0,
       nlohmann::json{{"type", "tool_result"},
                      {"id", "t"},
                      {"tool", "shell"},
                      {"is_error", true},
                      {"result", std::string(1024, 'e')}}},
      {ev::ToolResultReady{"t", "shell", two_byte, false}, 1,
       nlohmann::json{{"type", "tool_result"},
                      {"id", "t"},
                      {"tool", "shell"},
                      {"is_error", false},
                      {"result", two_byte.substr(0, 400)}}},
      {ev::ToolResultReady{"t", "shell", wide, false}, 7,
       nlohmann::json{{"type", "tool_result"},
                      {"id", "t"},
                      {"tool", "shell"},
                      {"is_error", false},
                      {"result", wide}}},
      {ev::ToolUseEnd{"t", "shell", long_input}, 0, std::nullopt},
      {ev::ToolUseEnd{"t", "shell", long_input}, 1,
       nlohmann::json{{"type", "tool_end"},
                      {"id", "t"},
                      {"tool", "shell"},
                      {"input", input_text(long_input, 100)}}},
      {ev::ToolUseEnd{"t", "shell", deep}, 2,
       nlohmann::json{{"type", "tool_end"},
                      {"id", "t"},
                      {"tool", "shell"},
                      {"input", R"({"max_depth_allowed":48,"truncation":"json_depth_exceeded"})"}}},
      {ev::ToolInputDelta{"{\"a\""}, 0,
       nlohmann::json{{"type", "tool_input_delta"}, {"delta", "{\"a\""}}},
      {ev::VeskRuntimeTelemetry{{{"ops", 3}}}, 0,
       nlohmann::json{{"type", "vesk_runtime_telemetry"}, {"telemetry", {{"ops", 3}}}}},
      {ev::TextDelta{"x"}, 2, std::nullopt},
      {ev::ThinkingDelta{"x"}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    // The index tells which alternative of the event variant the row holds, and with the level it
    // identifies the failing row.
    SCOPED_TRACE(::testing::PrintToString(static_cast<int>(c.event.index())) + " at level " +
                 std::to_string(c.level));
    EXPECT_EQ(ws_stream_event_json(c.event, c.level), c.expected);
  }
}

TEST(WsStreamEventJson, ACanvasIsShownAtEveryLevelWithItsDefaults) {
  // Level 0 hides the end of other tools, but a canvas is content for the user and so gets its own
  // frame type.
  auto canvas =
      ws_stream_event_json(ev::ToolUseEnd{"c1", "canvas_present", {{"title", "Plan"}}}, 0);
  ASSERT_TRUE(canvas);
  EXPECT_EQ((*canvas)["type"], "canvas");
  // The input has only a title, so the html falls back to empty text.
  EXPECT_EQ((*canvas)["html"], "");
  EXPECT_EQ((*canvas)["title"], "Plan");
  // The input names no id, so one is generated; 36 characters is the length of a UUID in text
  // form.
  EXPECT_EQ((*canvas)["canvas_id"].get<std::string>().size(), 36u);
  // Input that is not an object is not refused either: each field takes its default.
  auto other = ws_stream_event_json(ev::ToolUseEnd{"c2", "canvas_present", "not an object"}, 2);
  EXPECT_EQ((*other)["title"], "Canvas");
  // Each canvas gets a fresh id, so a client can keep two of them apart.
  EXPECT_NE((*other)["canvas_id"], (*canvas)["canvas_id"]);
  // The tool's name must match in full; one that merely begins with canvas_present is treated as
  // an ordinary tool.
  EXPECT_EQ((*ws_stream_event_json(ev::ToolUseEnd{"c3", "canvas_presenter", {}}, 2))["type"],
            "tool_end");
}

}  // namespace
}  // namespace velmiros::api
