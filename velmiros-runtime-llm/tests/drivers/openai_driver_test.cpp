// The OpenAI-compatible driver against the fake provider server: completions with usage, cost and
// vitals, tool calls, streaming with cut lines and limits, error classes and rate limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "driver_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/driver_call.hpp"
#include "velmiros/runtime/drivers/openai.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeProviderServer;
using test_support::ScriptedReply;
using testing::run_stream;
using testing::test_client;
using testing::user_request;

// GoogleTest builds a new fixture for each test, so the reply queue and the list of recorded
// requests start empty and a test can count requests from zero.
class OpenAiDriverTest : public ::testing::Test {
 protected:
  // Each call builds a new driver on the same server, so nothing a driver learned in one call
  // reaches the next. The base address ends in /v1 and the driver adds /chat/completions, as the
  // path check in the first test shows. A test that needs a quick timeout passes its own.
  OpenAiDriver driver(std::chrono::milliseconds timeout = 20s) const {
    return OpenAiDriver("sk-test", server.base_url() + "/v1", {{"x-extra", "1"}},
                        test_client(timeout), false);
  }
  // Takes the request by value and replaces its tools with one web_search. Whether a request has
  // tools matters beyond the tool tests: the repair after a 500 depends on it.
  static CompletionRequest with_tool(CompletionRequest request) {
    request.tools = {{"web_search", "Search", json{{"type", "object"}}}};
    return request;
  }
  FakeProviderServer server;
};

// Builds a reply with both text and one tool call, and lets the caller set the finish reason apart
// from the content. The text is why the tests expect two content blocks, with the tool use second.
// The accented letter checks that arguments survive as UTF-8.
ScriptedReply tool_reply(std::string finish) {
  ScriptedReply reply =
      ScriptedReply::of_tool_calls({{"call_9", "web_search", {{"query", "caf\u00e9"}}}},
                                   {.input_tokens = 11, .output_tokens = 4});
  reply.text = "Let me look.";
  reply.finish_reason = std::move(finish);
  return reply;
}

TEST_F(OpenAiDriverTest, CompletesWithTextUsageCostAndVitals) {
  ScriptedReply reply =
      ScriptedReply::of_text("Sure thing.", {.input_tokens = 7, .output_tokens = 3, .cost = 0.002});
  // A logprob of 0 means a probability of 1, so this single token gives the vitals a fixed input
  // and the phase text can be compared exactly.
  reply.logprobs = json{{"content", json::array({{{"token", "Sure"}, {"logprob", 0.0}}})}};
  server.enqueue(reply);

  auto response = driver().complete(user_request("gpt-4o", "hi"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(completion_text(*response), "Sure thing.");
  EXPECT_EQ(response->stop_reason, StopReason::EndTurn);
  // The last two counts are zero because the scripted reply sets only input and output tokens.
  EXPECT_EQ(response->usage, (CompletionUsage{7, 3, 0, 0}));
  EXPECT_EQ(response->provider_charged_usd, 0.002);
  ASSERT_TRUE(response->vitals.has_value());
  EXPECT_EQ(response->vitals->phase, "retrieval:1.00");

  auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(request.header("x-extra"), "1");
  EXPECT_EQ(request.header("user-agent"), "velmiros-test");
  // A whole completion asks for logprobs, which the vitals need. The streaming test below checks
  // that a stream does not ask for them.
  EXPECT_EQ(request.json["logprobs"], true);
  EXPECT_EQ(request.json["top_logprobs"], 5);
  // The stream key must be absent, not merely false.
  EXPECT_FALSE(request.json.contains("stream"));
}

TEST_F(OpenAiDriverTest, ASystemMessageAddedDuringTheTurnKeepsItsPlace) {
  server.enqueue(ScriptedReply::of_text("ok"));
  ASSERT_TRUE(driver().complete(testing::redirected_request("gpt-4o")).has_value());
  const auto messages = server.requests().at(0).json["messages"];
  // Checked before indexing, so that a merged or dropped message stops the test here. The late
  // system text must stay at index 3, after the conversation it followed, and not join the first
  // system message at index 0.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], json({{"role", "system"}, {"content", "You are terse."}}));
  EXPECT_EQ(messages[3], json({{"role", "system"}, {"content", testing::kLateSystemText}}));
}

TEST_F(OpenAiDriverTest, ToolCallsAreAskedForEvenWhenTheFinishSaysStop) {
  // With "stop" the finish reason contradicts the message, which still carries a call. The call
  // decides: the stop reason must be ToolUse both times, or the caller would take the turn as over
  // and never run the tool.
  for (std::string finish : {"tool_calls", "stop"}) {
    server.enqueue(tool_reply(finish));
    auto response = driver().complete(with_tool(user_request("gpt-4o", "search")));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->stop_reason, StopReason::ToolUse) << finish;
    ASSERT_EQ(response->tool_calls.size(), 1u);
    EXPECT_EQ(response->tool_calls[0],
              (ToolCall{"call_9", "web_search", {{"query", "caf\u00e9"}}}));
    ASSERT_EQ(response->content.size(), 2u);
    // Block 0 is the text "Let me look." and block 1 the tool use. std::get throws if the block
    // holds another kind, which also fails the test.
    EXPECT_EQ(std::get<types::ContentBlock::ToolUse>(response->content[1].value).id, "call_9");
  }
}

TEST_F(OpenAiDriverTest, StreamingGivesTheSameAnswerAsTheWholeReply) {
  // The unstreamed answer is taken first and serves as the reference for the stream, so the two
  // paths are held to each other and not only to fixed values.
  server.enqueue(tool_reply("tool_calls"));
  auto whole = driver().complete(with_tool(user_request("gpt-4o", "search")));
  ASSERT_TRUE(whole.has_value());

  ScriptedReply streamed = tool_reply("tool_calls");
  streamed.delta_bytes = 5;
  server.enqueue(streamed);
  auto result = run_stream(driver(), with_tool(user_request("gpt-4o", "search")));
  ASSERT_TRUE(result.response.has_value()) << result.response.error().text();
  EXPECT_EQ(result.response->tool_calls, whole->tool_calls);
  EXPECT_EQ(result.response->stop_reason, StopReason::ToolUse);
  EXPECT_EQ(result.response->usage, whole->usage);
  EXPECT_EQ(result.text(), "Let me look.");
  // The text has 12 bytes and is sent 5 at a time, as 5, 5 and 2, which gives three deltas. The
  // driver must pass them on as they come and not gather them into one.
  EXPECT_EQ(result.all<stream_events::TextDelta>().size(), 3u);

  auto starts = result.all<stream_events::ToolUseStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (stream_events::ToolUseStart{"call_9", "web_search"}));
  // A single piece of the arguments need not be valid JSON, so the pieces are joined before
  // parsing. A listener to the events has to do the same.
  std::string input;
  for (const auto& delta : result.all<stream_events::ToolInputDelta>()) input += delta.text;
  EXPECT_EQ(json::parse(input), whole->tool_calls[0].input);
  auto ends = result.all<stream_events::ToolUseEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].id, "call_9");
  // ContentComplete has to be the last event, since listeners take it as the end of the answer.
  ASSERT_TRUE(std::holds_alternative<stream_events::ContentComplete>(result.events.back()));

  auto request = server.requests().at(1);
  EXPECT_EQ(request.json["stream"], true);
  // Without include_usage an OpenAI stream carries no token counts, and the usage compared above
  // would be missing.
  EXPECT_EQ(request.json["stream_options"], json({{"include_usage", true}}));
  EXPECT_FALSE(request.json.contains("logprobs"));
}

TEST_F(OpenAiDriverTest, StreamedToolCallsAreKeptByTheirIndexNotByPosition) {
  // Makes one server-sent event holding a complete tool call with empty arguments. The two
  // newlines at its end matter: a blank line is what closes an event.
  auto chunk = [](int index, std::string_view id, std::string_view name) {
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) +
           ",\"id\":\"" + std::string(id) + "\",\"function\":{\"name\":\"" + std::string(name) +
           "\",\"arguments\":\"{}\"}}]}}]}\n\n";
  };
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> ids;
  };
  // The index serves as a key, not as a place in a list. Indexes 0 and 5 give two calls, not six,
  // and an index of 100000 gives one call without any filler before it.
  const Case cases[] = {
      {"indexes with a gap", chunk(0, "a", "web_search") + chunk(5, "b", "web_search"), {"a", "b"}},
      {"a first index that is not zero", chunk(3, "c", "web_search"), {"c"}},
      {"an index far past the cap", chunk(100000, "d", "web_search"), {"d"}},
  };
  for (const auto& c : cases) {
    server.enqueue(ScriptedReply::of_raw(200, c.body + "data: [DONE]\n\n", "text/event-stream"));
    auto result = run_stream(driver(), with_tool(user_request("gpt-4o", "search")));
    ASSERT_TRUE(result.response.has_value()) << c.name;
    std::vector<std::string> ids;
    for (const auto& call : result.response->tool_calls) ids.push_back(call.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    // Each call must also be closed by one ToolUseEnd, with none for the unused indexes in
    // between.
    EXPECT_EQ(result.all<stream_events::ToolUseEnd>().size(), c.ids.size()) << c.name;
  }
}

TEST_F(OpenAiDriverTest, ToolArgumentsNestedTooDeepToCopyAreReadAsNoArguments) {
  // 12,000 levels in 24 KB: a copy of the parsed value would overflow the stack.
  const std::string deep = std::string(12'000, '[') + std::string(12'000, ']');
  // The brackets stand inside a JSON string and need no escaping. The outer reply is therefore
  // shallow, and the depth appears only when the driver parses the arguments.
  const std::string call = R"({"id":"call_1","type":"function","function":{"name":"web_search",)"
                           R"("arguments":")" +
                           deep + R"("}})";
  server.enqueue(ScriptedReply::of_raw(
      200,
      R"({"id":"x","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":null,"tool_calls":[)" +
          call + R"(]},"finish_reason":"tool_calls"}]})",
      "application/json"));
  auto response = driver().complete(with_tool(user_request("gpt-4o", "search")));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  ASSERT_EQ(response->tool_calls.size(), 1u);
  // The call itself is kept with its id and name, and only its input falls back to an empty
  // object. The whole answer does not fail because of one bad argument text.
  EXPECT_EQ(response->tool_calls[0].input, json::object());

  // The event opens the call object itself in order to put the index first, so substr(1) drops the
  // opening brace that call already has.
  server.enqueue(ScriptedReply::of_raw(200,
                                       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,)" +
                                           call.substr(1) + "]}}]}\n\ndata: [DONE]\n\n",
                                       "text/event-stream"));
  auto streamed = run_stream(driver(), with_tool(user_request("gpt-4o", "search")));
  ASSERT_TRUE(streamed.response.has_value());
  ASSERT_EQ(streamed.response->tool_calls.size(), 1u);
  EXPECT_EQ(streamed.response->tool_calls[0].input, json::object());
}

TEST_F(OpenAiDriverTest, AnEndlessStreamLineEndsTheCallWithTheLimit) {
  struct Case {
    std::string name;
    std::string body;
  };
  // Neither body contains a newline, so the decoder never gets a finished line to hand on and has
  // to count what it holds. The comment case matters because such lines carry no data and are
  // dropped once read, yet their bytes must count towards the limit as well.
  const Case cases[] = {
      {"one line with no end",
       "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(kMaxSseLineBytes + 1, 'a')},
      {"a comment with no end", ": " + std::string(kMaxSseLineBytes + 1, ' ')},
  };
  for (const auto& c : cases) {
    server.enqueue(ScriptedReply::of_raw(200, c.body, "text/event-stream"));
    auto result = run_stream(driver(), user_request("gpt-4o", "hi"));
    ASSERT_FALSE(result.response.has_value()) << c.name;
    // The body does come to an end, so a driver without the limit would fail too, but with the
    // text for an unterminated stream. Comparing the whole error tells the two apart.
    EXPECT_EQ(result.response.error(), LlmError::http(sse_overflow_text(kMaxSseLineBytes)))
        << c.name;
  }
}

TEST_F(OpenAiDriverTest, AStreamCutInsideCharactersFieldsAndTagsReadsWhole) {
  ScriptedReply reply = ScriptedReply::of_text("<think>plan \u00e9</think>Gr\u00fc\u00df \u20ac!",
                                               {.input_tokens = 2, .output_tokens = 9});
  // Three bytes a delta also cuts the tag: "<think>" arrives as "<th", "ink" and ">pl". The driver
  // must hold back a possible start of a tag until it can tell, or pieces of it would show up in
  // the text.
  reply.delta_bytes = 3;
  // The reply is rendered here first only to find the byte offsets for the cuts. They hold as long
  // as the server renders the same bytes, so this must stay before split_at is set and after
  // delta_bytes.
  std::string body =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, reply, "gpt-4o", true);
  // Cut inside the first "data:" field name after the role chunk, inside the two bytes of
  // "ü" and inside the three bytes of "€".
  std::size_t in_field = body.find("data:", 10) + 2;
  // The offset falls between the two bytes C3 and BC. The search must find the letter whole in the
  // body, so a change to the text or the delta size has to keep both this letter and the euro sign
  // inside one delta.
  std::size_t in_umlaut = body.find("\xC3\xBC") + 1;
  std::size_t in_euro = body.find("\xE2\x82\xAC") + 2;
  reply.split_at = {in_field, in_umlaut, in_euro};
  server.enqueue(reply);

  auto result = run_stream(driver(), user_request("gpt-4o", "hi"));
  ASSERT_TRUE(result.response.has_value()) << result.response.error().text();
  EXPECT_EQ(result.text(), "Gr\u00fc\u00df \u20ac!");
  std::string thinking;
  for (const auto& delta : result.all<stream_events::ThinkingDelta>()) thinking += delta.text;
  EXPECT_EQ(thinking, "plan \u00e9");
  // The thinking becomes a block of its own ahead of the text, and the tags appear in neither.
  ASSERT_EQ(result.response->content.size(), 2u);
  EXPECT_EQ(std::get<types::ContentBlock::Thinking>(result.response->content[0].value).thinking,
            "plan \u00e9");
  EXPECT_EQ(completion_text(*result.response), "Gr\u00fc\u00df \u20ac!");
  EXPECT_EQ(result.response->usage, (CompletionUsage{2, 9, 0, 0}));
}

TEST_F(OpenAiDriverTest, ErrorStatusesBecomeTheirErrorClasses) {
  // A refused key keeps the provider's status and wording, so that the user can see the cause. It
  // is not tried again: the count of 5 requests further down leaves room for just one here.
  server.enqueue(ScriptedReply::of_error(401, "Incorrect API key provided"));
  auto unauthorized = driver().complete(user_request("gpt-4o", "hi"));
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(unauthorized.error().kind, LlmError::Kind::Api);
  EXPECT_EQ(unauthorized.error().status, 401);
  EXPECT_NE(unauthorized.error().message.find("Incorrect API key provided"), std::string::npos);

  // Four refusals are queued because the driver gives up after the fourth attempt. With the one
  // request before them that makes 1 + 4 = 5. The final error carries 5000, not the hint of 0 sent
  // by the server.
  for (int i = 0; i < 4; ++i) server.enqueue(ScriptedReply::of_error(429, "slow", "0"));
  auto limited = driver().complete(user_request("gpt-4o", "hi"));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), LlmError::rate_limited(5000));
  EXPECT_EQ(server.requests().size(), 5u);

  // The body is valid JSON of the wrong shape, which must be a Parse error and not an empty
  // answer. Only the start of the message is compared, as more may follow it.
  server.enqueue(ScriptedReply::of_raw(200, "{\"choices\": 5}", "application/json"));
  auto unreadable = driver().complete(user_request("gpt-4o", "hi"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, LlmError::Kind::Parse);
  EXPECT_TRUE(
      unreadable.error().message.starts_with("invalid type: integer `5`, expected a sequence"))
      << unreadable.error().message;

  // An empty list has the right type, so the reader accepts it. The driver has to notice the lack
  // of a choice itself and has its own message for that.
  server.enqueue(ScriptedReply::of_raw(200, R"({"choices":[]})", "application/json"));
  EXPECT_EQ(driver().complete(user_request("gpt-4o", "hi")).error(),
            LlmError::parse("No choices in response"));

  server.enqueue(ScriptedReply::of_error(503, "upstream down"));
  auto stream_refused = run_stream(driver(), user_request("gpt-4o", "hi"));
  ASSERT_FALSE(stream_refused.response.has_value());
  EXPECT_EQ(stream_refused.response.error().status, 503);
  // A refusal comes before any stream data, so a listener must not have seen a single event.
  EXPECT_TRUE(stream_refused.events.empty());
}

// The provider's hint of an hour is not followed: the first wait is the fixed 2 s step.
TEST_F(OpenAiDriverTest, ARateLimitWaitsTheFixedStepWhateverTheHint) {
  base::LogCapture log;
  server.enqueue(ScriptedReply::of_error(429, "slow", "3600"));
  server.enqueue(ScriptedReply::of_text("done"));
  const OpenAiDriver fixed_steps(
      "sk-test", server.base_url() + "/v1", {},
      std::make_shared<const LlmHttpClient>(HttpClientSettings{"velmiros-test", 20s, 5s}), false);
  auto started = std::chrono::steady_clock::now();
  auto response = fixed_steps.complete(user_request("gpt-4o", "hi"));
  ASSERT_TRUE(response.has_value());
  // The lower bound proves that the wait took place, and the upper bound that the 3600 s hint was
  // not used. The gap up to 10 s leaves room for a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  bool logged = false;
  for (const auto& record : log.records()) {
    if (record.message != "Rate limited, retrying") continue;
    logged = true;
    // The wait is read from the second field by its position and as a uint64, so a change to the
    // order or type of the logged fields has to be made here too.
    EXPECT_EQ(std::get<std::uint64_t>(record.fields[1].value), 2000u);
  }
  EXPECT_TRUE(logged);
}

TEST_F(OpenAiDriverTest, RefusedParametersAreRepairedBetweenAttempts) {
  // Each refusal makes the driver change one thing and send again. The first drops temperature,
  // the second lowers max_tokens from 256 to the 128 named in the message, and the 500 drops the
  // tools. The fourth request then gets the answer, and the earlier repairs must still hold in it.
  server.enqueue(ScriptedReply::of_error(400, "temperature: unsupported_parameter"));
  server.enqueue(
      ScriptedReply::of_error(400, "max_tokens is too large: must be less than or equal to `128`"));
  server.enqueue(ScriptedReply::of_error(500, "boom"));
  server.enqueue(ScriptedReply::of_text("fine"));
  auto response = driver().complete(with_tool(user_request("gpt-4o", "hi")));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].json.contains("temperature"));
  EXPECT_FALSE(requests[1].json.contains("temperature"));
  EXPECT_EQ(requests[1].json["max_tokens"], 256);
  EXPECT_EQ(requests[2].json["max_tokens"], 128);
  EXPECT_TRUE(requests[2].json.contains("tools"));
  EXPECT_FALSE(requests[3].json.contains("tools"));
  // tool_choice has to go together with the tools, since it has no meaning without them.
  EXPECT_FALSE(requests[3].json.contains("tool_choice"));

  // Without tools a 500 is not repaired; a stream drops stream_options for a provider that
  // does not know them.
  server.enqueue(ScriptedReply::of_error(500, "boom"));
  EXPECT_EQ(driver().complete(user_request("gpt-4o", "hi")).error().status, 500);
  // The message names no parameter, so the driver has to work out for itself that stream_options
  // is what to leave out.
  server.enqueue(ScriptedReply::of_error(400, "Unrecognized request argument supplied"));
  server.enqueue(ScriptedReply::of_text("streamed"));
  auto streamed = run_stream(driver(), user_request("gpt-4o", "hi"));
  ASSERT_TRUE(streamed.response.has_value());
  EXPECT_FALSE(server.requests().back().json.contains("stream_options"));
  EXPECT_EQ(streamed.text(), "streamed");
}

TEST_F(OpenAiDriverTest, GroqFailedGenerationsAreRecoveredWithoutAnotherAttempt) {
  // The provider refused its own model's output and returned it as text in failed_generation. The
  // driver reads the call out of that markup, makes up an id for it and answers as if the call had
  // arrived normally.
  server.enqueue(ScriptedReply::of_raw(
      400,
      json{{"error",
            {{"code", "tool_use_failed"},
             {"failed_generation", "<function=web_search{\"query\": \"x\"}</function>"}}}}
          .dump(),
      "application/json"));
  auto response = driver().complete(with_tool(user_request("llama", "search")));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->stop_reason, StopReason::ToolUse);
  EXPECT_EQ(response->tool_calls.at(0).id, "groq_recovered_0");
  // One request shows that the call came from the error body, not from a second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OpenAiDriverTest, ACallEndsAtItsTimeLimitAndOnAStopRequest) {
  ScriptedReply slow = ScriptedReply::of_text("late");
  // The delay is far longer than both the 300 ms limit and the 10 s bound checked below, so a
  // driver that simply waited for the server would fail the test.
  slow.delay = 60s;
  server.enqueue(slow);
  auto started = std::chrono::steady_clock::now();
  auto timed_out = driver(300ms).complete(user_request("gpt-4o", "hi"));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(),
            LlmError::http("no complete answer within the call's time limit of 300 ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the server's 60 s

  server.enqueue(slow);
  std::stop_source stop;
  // The pause lets the call get under way, so that the stop meets a driver already waiting. The
  // thread uses stop by reference and is declared after it, so it is joined before stop is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // Set up only after the timeout part, so the token applies just to the second call. That call
  // has the default limit of 20 s, so ending within 10 s shows that the stop ended it and not the
  // timeout.
  ScopedDriverStop scope(stop.get_token());
  started = std::chrono::steady_clock::now();
  auto stopped = run_stream(driver(), user_request("gpt-4o", "hi"));
  ASSERT_FALSE(stopped.response.has_value());
  EXPECT_EQ(stopped.response.error(),
            LlmError::http("the call was stopped before the answer was complete"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the server's 60 s
}

TEST_F(OpenAiDriverTest, ABrokenStreamFailsButKeepsWhatWasSent) {
  ScriptedReply reply = ScriptedReply::of_text("abcdefghijklmnopqrstuvwxyz");
  // Two bytes a delta spreads the 26 letters over 13 pieces, so some text can reach the listener
  // before the whole reply has been sent.
  reply.delta_bytes = 2;
  std::string body =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, reply, "gpt-4o", true);
  reply.drop_after_bytes = body.find("ghij") - 30;
  server.enqueue(reply);
  auto result = run_stream(driver(), user_request("gpt-4o", "hi"));
  ASSERT_FALSE(result.response.has_value());
  EXPECT_EQ(result.response.error().kind, LlmError::Kind::Http);
  EXPECT_FALSE(result.text().empty());
  EXPECT_TRUE(result.all<stream_events::ContentComplete>().empty());
}

TEST_F(OpenAiDriverTest, AStreamCutBeforeItsEndFailsAndKeepsWhatItSent) {
  const std::string first =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hal\"}}]}\n\n";
  const std::string finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  struct Case {
    const char* name;
    std::string body;
    bool complete;
  };
  // Either sign of an end is enough: a finish reason without [DONE], or [DONE] without a finish
  // reason. With neither, a closed connection looks just like a lost one, so the answer must not
  // be passed off as whole.
  const Case cases[] = {
      {"closed after the first piece", first, false},
      {"a finish reason without the end marker", first + finish, true},
      {"the end marker without a finish reason", first + "data: [DONE]\n\n", true},
  };
  for (const auto& c : cases) {
    server.enqueue(ScriptedReply::of_raw(200, c.body, "text/event-stream"));
    auto result = run_stream(driver(), user_request("gpt-4o", "hi"));
    // The text is checked before the outcome because it must be there in both cases: what was
    // already streamed is not taken back when the call fails.
    EXPECT_EQ(result.text(), "Hal") << c.name;
    EXPECT_EQ(result.response.has_value(), c.complete) << c.name;
    if (!c.complete) {
      EXPECT_EQ(result.response.error(), LlmError::http(sse_unterminated_text())) << c.name;
      // A listener that waits for ContentComplete must not be told that a cut answer is finished.
      EXPECT_TRUE(result.all<stream_events::ContentComplete>().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime
