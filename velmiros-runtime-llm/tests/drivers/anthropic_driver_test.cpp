// The Anthropic driver against the fake provider server: the system prompt and key, completions
// with thinking, tools and cache usage, error classes, and streams cut at awkward bytes or early.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver_test_support.hpp"
#include "velmiros/runtime/drivers/anthropic.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeProviderServer;
using test_support::ProviderWire;
using test_support::ScriptedReply;
using testing::run_stream;
using testing::test_client;
using testing::user_request;
using CB = types::ContentBlock;

// Checks the Anthropic driver from both sides of the wire: what it sends and what it makes of
// scripted replies. A test queues replies on the fixture's fake server, calls the driver through
// complete or run_stream, then compares the result and sometimes the recorded requests. Replies
// must be queued before the call that uses them, and are used in that order. The tests of request
// building and key style need no server. The stream tests write their events by hand or render a
// reply and cut it at chosen bytes.
class AnthropicDriverTest : public ::testing::Test {
 protected:
  AnthropicDriver driver() const {
    return AnthropicDriver("ak-1", server.base_url(), test_client());
  }
  // GoogleTest builds a new fixture for each test, so recorded requests count from zero in every
  // one.
  FakeProviderServer server;
};

// The stop reason is a parameter because one test needs a reply whose reason contradicts its tool
// call. The umlaut in path and text gives the stream test a character of two bytes to cut through.
ScriptedReply thinking_tool_reply(std::string stop) {
  ScriptedReply reply = ScriptedReply::of_tool_calls(
      {{"toolu_1", "read_file", {{"path", "\u00fcber.txt"}}}},
      {.input_tokens = 20, .output_tokens = 5, .cache_read_input_tokens = 980});
  reply.thinking = "Need the file.";
  reply.text = "Reading \u00fcber.txt";
  reply.finish_reason = std::move(stop);
  return reply;
}

TEST(AnthropicRequest, TheSystemPromptComesFromTheRequestOrTheFirstSystemText) {
  CompletionRequest request = user_request("claude", "hi");
  request.messages.insert(request.messages.begin(), {types::Role::system, std::string("T")});
  ApiRequest from_message = build_api_request(request, false);
  ASSERT_TRUE(from_message.system.has_value());
  EXPECT_EQ(std::get<std::vector<ApiSystemBlock>>(*from_message.system)[0].text, "T");
  // The system message was taken out of the list and not merely copied: of the two messages only
  // the user's is left.
  EXPECT_EQ(from_message.messages.size(), 1u);
  EXPECT_EQ(from_message.temperature, 0.5f);

  // A system prompt that is set but empty still wins over the message "T", which must then appear
  // nowhere in the written request.
  request.system = "";
  ApiRequest empty = build_api_request(request, true);
  EXPECT_EQ(std::get<std::string>(*empty.system), "");
  EXPECT_TRUE(empty.stream);
  EXPECT_EQ(write_api_request(empty).find("\"T\""), std::string::npos);
}

TEST(AnthropicRequest, TheKeyGoesAsBearerOnlyToOpenRouterAndOpenCode) {
  // No request is made here, only the choice of header style is read from the address, so a null
  // client will do.
  EXPECT_FALSE(AnthropicDriver("k", "https://api.anthropic.com", nullptr).bearer_auth());
  EXPECT_TRUE(AnthropicDriver("k", "https://openrouter.ai/api", nullptr).bearer_auth());
  EXPECT_TRUE(AnthropicDriver("k", "https://opencode.ai/zen/go", nullptr).bearer_auth());
  // 980 cached tokens out of 20 + 0 + 980 make 98 percent. With no tokens at all the rate is 0 and
  // not a division by zero.
  EXPECT_EQ(cache_hit_rate(20, 0, 980), 98);
  EXPECT_EQ(cache_hit_rate(0, 0, 0), 0);
}

TEST_F(AnthropicDriverTest, ASystemMessageAddedDuringTheTurnJoinsTheSystemPrompt) {
  server.enqueue(ScriptedReply::of_text("ok"));
  ASSERT_TRUE(driver().complete(testing::redirected_request("claude-x")).has_value());
  const auto sent = server.requests().at(0).json;
  // The late system text follows the original prompt after a blank line, and does not remain among
  // the messages.
  EXPECT_EQ(sent["system"][0]["text"],
            "You are terse.\n\n" + std::string(testing::kLateSystemText));
  EXPECT_EQ(sent["messages"].size(), 2u);
}

TEST_F(AnthropicDriverTest, CompletesWithThinkingTextToolUseAndCacheUsage) {
  server.enqueue(thinking_tool_reply("tool_use"));
  auto response = driver().complete(user_request("claude-x", "read it"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  ASSERT_EQ(response->content.size(), 3u);
  EXPECT_EQ(std::get<CB::Thinking>(response->content[0].value).thinking, "Need the file.");
  EXPECT_EQ(std::get<CB::Text>(response->content[1].value).text, "Reading \u00fcber.txt");
  EXPECT_EQ(response->tool_calls.at(0),
            (ToolCall{"toolu_1", "read_file", {{"path", "\u00fcber.txt"}}}));
  EXPECT_EQ(response->stop_reason, StopReason::ToolUse);
  // The 980 tokens read from the cache are reported apart and are not added to the 20 of input.
  EXPECT_EQ(response->usage, (CompletionUsage{20, 5, 0, 980}));
  EXPECT_TRUE(response->vitals.has_value());
  EXPECT_FALSE(response->provider_charged_usd.has_value());

  auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), "ak-1");
  EXPECT_FALSE(request.header("authorization").has_value());
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  // A plain completion leaves the field out altogether instead of sending false.
  EXPECT_FALSE(request.json.contains("stream"));

  // A tool-use answer whose stop reason says the turn ended still asks for its calls.
  server.enqueue(thinking_tool_reply("end_turn"));
  EXPECT_EQ(driver().complete(user_request("claude-x", "read it"))->stop_reason,
            StopReason::ToolUse);
}

TEST_F(AnthropicDriverTest, ErrorStatusesBecomeTheirErrorClasses) {
  // Three overloaded replies and then a good one show that the driver tries up to four times
  // before giving up.
  for (int i = 0; i < 3; ++i) server.enqueue(ScriptedReply::of_error(529, "Overloaded", "0"));
  server.enqueue(ScriptedReply::of_text("finally"));
  auto recovered = driver().complete(user_request("claude-x", "hi"));
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  EXPECT_EQ(completion_text(*recovered), "finally");

  // Four failures use up all the tries, so now the error itself comes back, with a delay of 5000.
  for (int i = 0; i < 4; ++i) server.enqueue(ScriptedReply::of_error(529, "Overloaded", "0"));
  EXPECT_EQ(driver().complete(user_request("claude-x", "hi")).error(), LlmError::overloaded(5000));
  for (int i = 0; i < 4; ++i) server.enqueue(ScriptedReply::of_error(429, "slow", "0"));
  EXPECT_EQ(driver().complete(user_request("claude-x", "hi")).error(),
            LlmError::rate_limited(5000));
  // Each of the three calls so far made four requests: three failures and a success, then twice
  // four failures.
  EXPECT_EQ(server.requests().size(), 12u);

  // A 400 is queued once and comes back with its own status and text, so it is not tried again;
  // the 502 below behaves the same and keeps its HTML body as the message.
  server.enqueue(ScriptedReply::of_error(400, "prompt is too long"));
  EXPECT_EQ(driver().complete(user_request("claude-x", "hi")).error(),
            LlmError::api(400, "prompt is too long"));
  server.enqueue(ScriptedReply::of_raw(502, "<html>bad gateway</html>", "text/html"));
  EXPECT_EQ(driver().complete(user_request("claude-x", "hi")).error(),
            LlmError::api(502, "<html>bad gateway</html>"));
  // Status 200 is not enough: an answer whose only block is redacted_thinking holds nothing usable
  // and is a parse error.
  server.enqueue(ScriptedReply::of_raw(
      200, R"({"content":[{"type":"redacted_thinking"}],"stop_reason":"end_turn",
      "usage":{"input_tokens":1,"output_tokens":1}})",
      "application/json"));
  EXPECT_EQ(driver().complete(user_request("claude-x", "hi")).error().kind, LlmError::Kind::Parse);
}

TEST_F(AnthropicDriverTest, StreamsTextAndToolCallsCutAtAwkwardBytes) {
  ScriptedReply reply = thinking_tool_reply("tool_use");
  // Small pieces spread the text and the tool input over many delta events, which the driver has
  // to join again.
  reply.delta_bytes = 4;
  std::string body = test_support::render_reply_sse(ProviderWire::Anthropic, reply, "claude-x");
  // Four bytes in, the cut falls inside the word "event" itself, so a line arrives in two parts.
  std::size_t in_event_name = body.find("event: content_block_delta") + 4;
  // The umlaut is the bytes C3 BC and the cut falls between them. Decoding each network piece on
  // its own would spoil the character.
  std::size_t in_umlaut = body.find("\xC3\xBC") + 1;
  // This cut separates the two line breaks that end an event, so its end shows only once the next
  // piece arrives.
  std::size_t before_blank_line = body.find("\n\n", in_umlaut) + 1;
  reply.split_at = {in_event_name, in_umlaut, before_blank_line};
  server.enqueue(reply);

  auto result = run_stream(driver(), user_request("claude-x", "read it"));
  ASSERT_TRUE(result.response.has_value()) << result.response.error().text();
  EXPECT_EQ(result.text(), "Reading \u00fcber.txt");
  // Thinking is not announced while streaming, yet it is in the final response, as the comparison
  // with the whole answer below shows.
  EXPECT_TRUE(result.all<stream_events::ThinkingDelta>().empty());
  auto start = result.all<stream_events::ToolUseStart>();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], (stream_events::ToolUseStart{"toolu_1", "read_file"}));
  auto end = result.all<stream_events::ToolUseEnd>();
  ASSERT_EQ(end.size(), 1u);
  // The input is complete only at the end event, where the joined pieces are parsed as one JSON
  // object.
  EXPECT_EQ(end[0].input, json({{"path", "\u00fcber.txt"}}));
  auto complete = result.all<stream_events::ContentComplete>();
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].stop_reason, StopReason::ToolUse);
  EXPECT_EQ(complete[0].usage, (CompletionUsage{20, 5, 0, 980}));

  // The streamed answer equals the whole one.
  server.enqueue(thinking_tool_reply("tool_use"));
  auto whole = driver().complete(user_request("claude-x", "read it"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(result.response->content, whole->content);
  EXPECT_EQ(result.response->tool_calls, whole->tool_calls);
  // Request 0 is the streamed one; the whole answer was fetched after it.
  EXPECT_EQ(server.requests().at(0).json["stream"], true);
}

TEST_F(AnthropicDriverTest, AnErrorEventInTheMiddleFailsTheStream) {
  // The status is 200 and text has already gone out when the error event comes, so the failure can
  // be learned only from the stream.
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
      "{\"input_tokens\":3}}}\n\n"
      "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n"
      "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"Half\"}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
      "\"message\":\"Overloaded\"}}\n\n";
  server.enqueue(ScriptedReply::of_raw(200, body, "text/event-stream"));
  auto result = run_stream(driver(), user_request("claude-x", "hi"));
  ASSERT_FALSE(result.response.has_value());
  // The error in the stream maps to the same value as a 529 that ran out of tries, so callers
  // handle both alike.
  EXPECT_EQ(result.response.error(), LlmError::overloaded(5000));
  EXPECT_EQ(result.text(), "Half");
  // Text already sent stays with the receiver, but no completion event may follow it.
  EXPECT_TRUE(result.all<stream_events::ContentComplete>().empty());
}

// One SSE event of a scripted Anthropic stream.
std::string anthropic_event(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// Joins the text blocks only, to set the stored answer against the text that was streamed.
std::string final_text(const CompletionResponse& response) {
  std::string text;
  for (const auto& block : response.content) {
    if (const auto* piece = std::get_if<CB::Text>(&block.value)) text += piece->text;
  }
  return text;
}

TEST_F(AnthropicDriverTest, TheFinalAnswerHoldsWhatWasStreamedWhateverTheBlockIndexes) {
  // Left open after "index": so that each case can add its own number and the closing brace.
  const std::string text_start = R"({"content_block":{"type":"text"},"index":)";
  auto text_delta = [](int index, std::string_view text) {
    return anthropic_event(
        "content_block_delta",
        fmt::format(R"({{"index":{},"delta":{{"type":"text_delta","text":"{}"}}}})", index, text));
  };
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  // An index names a block and is not its position in the answer: a lone block 7 works, and a
  // skipped block 0 does not shift block 1. Deltas for a block of unknown type or one never
  // started are dropped, so "lost" and "orphan" appear nowhere.
  const Case cases[] = {
      {"redacted thinking before the text",
       anthropic_event("content_block_start",
                       R"({"index":0,"content_block":{"type":"redacted_thinking","data":"x"}})") +
           anthropic_event("content_block_start", text_start + "1}") + text_delta(1, "Hello"),
       "Hello"},
      {"an unknown type between two texts",
       anthropic_event("content_block_start", text_start + "0}") + text_delta(0, "A") +
           anthropic_event("content_block_start",
                           R"({"index":1,"content_block":{"type":"server_tool_use"}})") +
           text_delta(1, "lost") + anthropic_event("content_block_start", text_start + "2}") +
           text_delta(2, "B"),
       "AB"},
      {"indexes that do not start at zero",
       anthropic_event("content_block_start", text_start + "7}") + text_delta(7, "late"), "late"},
      {"a delta for a block never started", text_delta(3, "orphan"), ""},
  };
  // Without an ending the driver would report the stream as cut, whatever the blocks held.
  const std::string stop = anthropic_event("message_stop", R"({"type":"message_stop"})");
  for (const auto& c : cases) {
    server.enqueue(ScriptedReply::of_raw(200, c.body + stop, "text/event-stream"));
    auto result = run_stream(driver(), user_request("claude-x", "hi"));
    ASSERT_TRUE(result.response.has_value()) << c.name;
    EXPECT_EQ(result.text(), c.text) << c.name;
    // Checked next to the streamed text so that neither can hold something the other lacks.
    EXPECT_EQ(final_text(*result.response), c.text) << c.name;
  }
}

TEST_F(AnthropicDriverTest, AStreamCutBeforeItsEndFailsAndKeepsWhatItSent) {
  const std::string first =
      anthropic_event("message_start", R"({"message":{"usage":{"input_tokens":3}}})") +
      anthropic_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})") +
      anthropic_event("content_block_delta",
                      R"({"index":0,"delta":{"type":"text_delta","text":"Hal"}})");
  const std::string stop_reason = anthropic_event(
      "message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})");
  struct Case {
    const char* name;
    std::string body;
    bool complete;
  };
  // Either sign of an end is enough alone: a stop reason without the stop event, or the stop event
  // without a reason. Only the stream with neither counts as cut.
  const Case cases[] = {
      {"closed after the first piece", first, false},
      {"the stop reason", first + stop_reason, true},
      {"the stop event", first + anthropic_event("message_stop", R"({"type":"message_stop"})"),
       true},
  };
  for (const auto& c : cases) {
    server.enqueue(ScriptedReply::of_raw(200, c.body, "text/event-stream"));
    auto result = run_stream(driver(), user_request("claude-x", "hi"));
    // The piece reaches the receiver in all three cases, so a failed stream does not take back
    // what was shown.
    EXPECT_EQ(result.text(), "Hal") << c.name;
    EXPECT_EQ(result.response.has_value(), c.complete) << c.name;
    if (!c.complete) {
      EXPECT_EQ(result.response.error(), LlmError::http(sse_unterminated_text())) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime
