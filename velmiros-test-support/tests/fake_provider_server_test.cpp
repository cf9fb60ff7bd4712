// The fake provider server: replies in queue order with each request recorded, running out and
// unknown paths, error bodies with retry-after, scripted stream pieces, and each wire's shape.
#include "velmiros/test_support/fake_provider_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/base/http/http_client.hpp"

namespace velmiros::test_support {
namespace {

using nlohmann::json;

// Builds a POST without sending it. The server picks the wire format from the path, so the same
// helper serves all three providers.
base::HttpRequest post(const FakeProviderServer& server, std::string path, json body) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + path;
  request.headers = {{"content-type", "application/json"}, {"x-api-key", "k1"}};
  request.body = body.dump();
  request.timeout = std::chrono::seconds(10);
  return request;
}

TEST(FakeProviderServer, AnswersInQueueOrderAndRecordsEachRequest) {
  FakeProviderServer server;
  server.enqueue(ScriptedReply::of_text("first", {.input_tokens = 3, .output_tokens = 1}));
  // The call reads as id, name and input, and the inner braces make the input the object
  // {"q":"x"}.
  server.enqueue(ScriptedReply::of_tool_calls({{"call_1", "web_search", {{"q", "x"}}}}));

  auto one = base::http_request(post(server, "/v1/chat/completions", {{"model", "m1"}}));
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_EQ(one->status, 200);
  json first = json::parse(one->body);
  EXPECT_EQ(first["model"], "m1");
  EXPECT_EQ(first["choices"][0]["message"]["content"], "first");
  EXPECT_EQ(first["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(first["usage"]["prompt_tokens"], 3);

  auto two = base::http_request(post(server, "/v1/chat/completions", {{"model", "m1"}}));
  ASSERT_TRUE(two.has_value());
  json second = json::parse(two->body);
  EXPECT_TRUE(second["choices"][0]["message"]["content"].is_null());
  EXPECT_EQ(second["choices"][0]["finish_reason"], "tool_calls");
  const json& call = second["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(call["id"], "call_1");
  // Arguments arrive as a string, so they are parsed a second time; comparing the parsed values
  // keeps the check free of spacing and key order.
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), json({{"q", "x"}}));

  auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/v1/chat/completions");
  EXPECT_EQ(received[0].wire, ProviderWire::OpenAi);
  EXPECT_FALSE(received[0].streaming);
  // The request was sent with a lowercase name, so this also checks that header lookup ignores
  // letter case.
  EXPECT_EQ(received[0].header("X-API-KEY"), "k1");
  EXPECT_EQ(received[0].json["model"], "m1");
  // Both replies must have been taken from the queue, one for each request.
  EXPECT_EQ(server.pending_replies(), 0u);
}

TEST(FakeProviderServer, RunsOutOfRepliesAndRefusesUnknownPathsWithErrors) {
  FakeProviderServer server;
  // Nothing is queued yet, so a known path must give the 500 with its explanation.
  auto empty = base::http_request(post(server, "/v1/messages", json::object()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 500);
  EXPECT_NE(empty->body.find("no scripted reply left"), std::string::npos);

  // With a reply waiting, the 404 can come only from the unknown path and not from an empty queue.
  server.enqueue(ScriptedReply::of_text("unused"));
  auto unknown = base::http_request(post(server, "/v2/other", json::object()));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
}

TEST(FakeProviderServer, ReleasesTheThreadOfEveryFinishedConnection) {
  FakeProviderServer server;
  for (int i = 0; i < 40; ++i) {
    auto answered = base::http_request(post(server, "/v1/chat/completions", json::object()));
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
  }
  // The last connection may still be closing; all earlier ones must be gone.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls because the client may have its answer before the server thread has ended. The deadline
  // keeps a leaked thread from hanging the test; the check after the loop then fails instead.
  while (server.connection_threads() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(server.connection_threads(), 1u);
}

TEST(FakeProviderServer, ErrorsCarryTheProvidersBodyAndRetryAfter) {
  FakeProviderServer server;
  // The queue holds no provider, only status and text. The path of each request below decides the
  // body format, so the requests must keep this order.
  server.enqueue(ScriptedReply::of_error(429, "slow down", "7"));
  server.enqueue(ScriptedReply::of_error(529, "busy"));
  server.enqueue(ScriptedReply::of_error(403, "no access"));

  auto limited = base::http_request(post(server, "/v1/chat/completions", json::object()));
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->header("retry-after"), "7");
  EXPECT_EQ(json::parse(limited->body)["error"]["message"], "slow down");

  auto overloaded = base::http_request(post(server, "/v1/messages", json::object()));
  ASSERT_TRUE(overloaded.has_value());
  EXPECT_EQ(overloaded->status, 529);
  // The second error was scripted without a retry time, so the header must be absent, not empty.
  EXPECT_FALSE(overloaded->header("retry-after").has_value());
  EXPECT_EQ(json::parse(overloaded->body)["error"]["type"], "overloaded_error");

  auto denied = base::http_request(
      post(server, "/v1beta/models/gemini-2.5-pro:generateContent?key=k", json::object()));
  ASSERT_TRUE(denied.has_value());
  json gemini = json::parse(denied->body);
  EXPECT_EQ(gemini["error"]["code"], 403);
  EXPECT_EQ(gemini["error"]["status"], "PERMISSION_DENIED");
  // Index 2 is the Gemini request, third in order of arrival; its query is recorded without the
  // question mark.
  EXPECT_EQ(server.requests()[2].query, "key=k");
}

TEST(FakeProviderServer, StreamsArriveInTheScriptedPieces) {
  FakeProviderServer server;
  ScriptedReply reply = ScriptedReply::of_text("héllo wörld");
  // Four bytes per delta cut the 13 bytes of text into "hél", "lo w", "örl" and "d", so the first
  // text delta contains the whole "é".
  reply.delta_bytes = 4;
  // Rendered here in advance to find the cut positions. The model must equal the one in the
  // request below, or the offsets and the final comparison would no longer match the stream sent.
  std::string sse = render_reply_sse(ProviderWire::Anthropic, reply, "claude");
  // Cut inside a field name and again in the middle of the "é" of the first text delta.
  std::size_t inside_field = sse.find("event: content_block_delta") + 3;
  // The character takes two bytes, C3 and A9, and adding 1 lands between them. The search works
  // because dump() writes non-ASCII characters unescaped by default. This position lies after the
  // first cut, as the character is in the data of that same event.
  std::size_t inside_char = sse.find("\xC3\xA9") + 1;
  // These offsets cut the finished byte stream and are independent of delta_bytes, which cuts the
  // text before the events are written.
  reply.split_at = {inside_field, inside_char};
  server.enqueue(reply);

  std::vector<std::string> chunks;
  base::HttpRequest request = post(server, "/v1/messages", {{"model", "claude"}, {"stream", true}});
  request.on_body = [&](std::string_view chunk) {
    chunks.emplace_back(chunk);
    return true;
  };
  auto response = base::http_request(std::move(request));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->header("content-type"), "text/event-stream");
  // Two cut positions make three pieces. The count holds only if each piece reaches the callback
  // separately, neither merged nor split on the way.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0] + chunks[1] + chunks[2], sse);
  // Joining the chunks would succeed with any cuts, so this also compares the first byte of the
  // second chunk with the byte at the first offset.
  EXPECT_EQ(chunks[1].front(), sse[inside_field]);
  EXPECT_TRUE(server.requests()[0].streaming);
}

TEST(FakeProviderServer, ABrokenOffStreamIsATransferErrorForTheClient) {
  FakeProviderServer server;
  ScriptedReply reply = ScriptedReply::of_text("partial answer");
  // Forty bytes end inside the first event, which already needs 27 bytes up to the end of its id,
  // so no complete event reaches the client.
  reply.drop_after_bytes = 40;
  server.enqueue(reply);
  base::HttpRequest request = post(server, "/v1/chat/completions", {{"stream", true}});
  std::string seen;
  request.on_body = [&](std::string_view chunk) {
    seen += chunk;
    return true;
  };
  auto response = base::http_request(std::move(request));
  EXPECT_FALSE(response.has_value());
  // An upper bound, not an exact count: the client may report the failure before handing over
  // every byte that was sent.
  EXPECT_LE(seen.size(), 40u);
}

TEST(ScriptedReplyRendering, EachWireWritesTextToolCallsAndUsageInItsOwnShape) {
  ScriptedReply reply = ScriptedReply::of_tool_calls(
      {{"toolu_1", "read_file", {{"path", "a.txt"}}}},
      {.input_tokens = 12, .output_tokens = 5, .cache_read_input_tokens = 30});
  // Adding text and thinking to a tool call reply gives all three kinds of content at once, so the
  // order of the parts can be checked below.
  reply.text = "Looking.";
  reply.thinking = "plan";
  reply.thought_signature = "c2ln";

  json anthropic = json::parse(render_reply_json(ProviderWire::Anthropic, reply, "claude"));
  EXPECT_EQ(anthropic["stop_reason"], "tool_use");
  // Thinking, text and tool call make three blocks in that order, which is why the tool input is
  // read at index 2.
  ASSERT_EQ(anthropic["content"].size(), 3u);
  EXPECT_EQ(anthropic["content"][0]["type"], "thinking");
  EXPECT_EQ(anthropic["content"][2]["input"]["path"], "a.txt");
  EXPECT_EQ(anthropic["usage"]["cache_read_input_tokens"], 30);

  json gemini = json::parse(render_reply_json(ProviderWire::Gemini, reply));
  const json& parts = gemini["candidates"][0]["content"]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["thought"], true);
  // The signature is expected on the text part at index 1; the thinking part before it is written
  // without one.
  EXPECT_EQ(parts[1]["thoughtSignature"], "c2ln");
  EXPECT_EQ(parts[2]["functionCall"]["name"], "read_file");
  EXPECT_EQ(gemini["usageMetadata"]["candidatesTokenCount"], 5);

  // The reply does have usage counts, so their absence from the stream shows that the false flag
  // is obeyed.
  std::string openai_stream = render_reply_sse(ProviderWire::OpenAi, reply, "m", false);
  EXPECT_NE(openai_stream.find("\"reasoning_content\":\"plan\""), std::string::npos);
  EXPECT_EQ(openai_stream.find("\"usage\""), std::string::npos);
  EXPECT_TRUE(openai_stream.ends_with("data: [DONE]\n\n"));
  // Line breaks inside JSON strings are escaped, so this sequence can come only from the CR LF
  // pairs that end an event.
  EXPECT_NE(render_reply_sse(ProviderWire::Gemini, reply).find("\r\n\r\n"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::test_support
