// The Gemini driver against the fake provider server: merged contents, thought signatures,
// system instructions, empty and malformed replies, error classes, and streams.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/drivers/gemini.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using test_support::FakeProviderServer;
using test_support::ProviderWire;
using test_support::ScriptedReply;
using testing::run_stream;
using testing::test_client;
using testing::user_request;
using types::ContentBlock;
using types::Message;
using types::Role;
using CB = types::ContentBlock;

json contents_json(const std::vector<Message>& messages,
                   const std::optional<std::string>& system = std::nullopt) {
  GeminiRequest request;
  GeminiContents built = build_gemini_contents(messages, system);
  request.contents = std::move(built.contents);
  request.system_instruction = std::move(built.system_instruction);
  return json::parse(write_gemini_request(request));
}

Message blocks(Role role, std::vector<ContentBlock> content) {
  return {role, std::move(content)};
}

TEST(GeminiContents, MergesRolesAndDropsUnpairedCallsAndResults) {
  const json signed_text = {{"thought_signature", "sig-a"}};
  json body = contents_json(
      {{Role::system, std::vector<ContentBlock>{{CB::Text{"blocks", std::nullopt}}}},
       {Role::system, std::string("plain system")},
       {Role::user, std::string("one")},
       blocks(Role::assistant, {{CB::Thinking{"only thinking"}}}),
       {Role::user, std::string("two")},
       blocks(Role::assistant, {{CB::Text{"calling", signed_text}},
                                {CB::ToolUse{"id-1", "web_search", nullptr, signed_text}}}),
       blocks(Role::user, {{CB::ToolResult{"id-1", "", "{\"a\":1}", false}}}),
       blocks(Role::user, {{CB::ToolResult{"id-2", "orphan", "x", false}}}),
       blocks(Role::assistant, {{CB::Text{"more", json::array()}},
                                {CB::ToolUse{"id-3", "unanswered", json::object(), {}}}})});
  EXPECT_EQ(body["systemInstruction"], json({{"parts", {{{"text", "plain system"}}}}}));
  EXPECT_EQ(body["contents"],
            json::parse(R"([{"role":"user","parts":[{"text":"one"},{"text":"two"}]},
      {"role":"model","parts":[{"text":"calling","thoughtSignature":"sig-a"},
        {"functionCall":{"name":"web_search","args":null},"thoughtSignature":"sig-a"}]},
      {"role":"user","parts":[{"functionResponse":{"name":"unknown_function",
        "response":{"result":"{\"a\":1}"}}},
        {"functionResponse":{"name":"orphan","response":{"result":"x"}}}]},
      {"role":"model","parts":[{"text":"more"}]}])"));

  // A result that answers no call is dropped, and so is the message it leaves empty.
  json unasked = contents_json({blocks(Role::user, {{CB::ToolResult{"x", "f", "r", false}}}),
                                {Role::assistant, std::string("a")}});
  EXPECT_EQ(unasked["contents"], json::parse(R"([{"role":"model","parts":[{"text":"a"}]}])"));

  // A present but empty system prompt wins over system messages.
  json empty_system = contents_json({{Role::system, std::string("S")}}, std::string());
  EXPECT_EQ(empty_system["systemInstruction"], json({{"parts", {{{"text", ""}}}}}));
  EXPECT_EQ(empty_system["contents"], json::array());
}

class GeminiDriverTest : public ::testing::Test {
 protected:
  GeminiDriver driver() const {
    return GeminiDriver("gk-secret", server.base_url(), test_client());
  }
  FakeProviderServer server;
};

ScriptedReply signed_tool_reply() {
  ScriptedReply reply = ScriptedReply::of_tool_calls({{"", "web_search", {{"q", "caf\u00e9"}}}},
                                                     {.input_tokens = 9, .output_tokens = 2});
  reply.thinking = "considering";
  reply.text = "Searching\u2026";
  reply.thought_signature = "c2lnbmF0dXJl";
  reply.finish_reason = "MAX_TOKENS";
  return reply;
}

TEST_F(GeminiDriverTest, CompletesAndCarriesThoughtSignaturesIntoTheNextRequest) {
  server.enqueue(signed_tool_reply());
  CompletionRequest request = user_request("gemini-2.5-pro", "find it");
  request.tools = {{"web_search", "", json{{"type", "object"}}}};
  auto response = driver().complete(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  ASSERT_EQ(response->content.size(), 3u);
  EXPECT_EQ(std::get<CB::Thinking>(response->content[0].value).thinking, "considering");
  const auto& text = std::get<CB::Text>(response->content[1].value);
  EXPECT_EQ(text.provider_metadata, json({{"thought_signature", "c2lnbmF0dXJl"}}));
  const auto& use = std::get<CB::ToolUse>(response->content[2].value);
  EXPECT_TRUE(use.id.starts_with("call_"));
  EXPECT_EQ(use.id.size(), 37u);
  EXPECT_EQ(response->tool_calls.at(0).id, use.id);
  EXPECT_EQ(response->stop_reason, StopReason::ToolUse);
  EXPECT_EQ(response->usage, (CompletionUsage{9, 2, 0, 0}));

  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.path, "/v1beta/models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(sent.query, "key=gk-secret");
  EXPECT_EQ(sent.header("x-goog-api-key"), "gk-secret");
  EXPECT_EQ(sent.json["generationConfig"], json({{"temperature", 0.5}, {"maxOutputTokens", 256}}));
  EXPECT_EQ(sent.json["tools"][0]["functionDeclarations"][0]["name"], "web_search");

  // The next turn sends the signatures back with the parts they came with.
  request.messages.push_back({Role::assistant, response->content});
  request.messages.push_back(
      blocks(Role::user, {{CB::ToolResult{use.id, "web_search", "found", false}}}));
  server.enqueue(ScriptedReply::of_text("Done."));
  ASSERT_TRUE(driver().complete(request).has_value());
  const json model_turn = server.requests().at(1).json["contents"][1];
  EXPECT_EQ(model_turn["parts"][0]["thoughtSignature"], "c2lnbmF0dXJl");
  EXPECT_EQ(model_turn["parts"][1]["thoughtSignature"], "c2lnbmF0dXJl");
}

TEST_F(GeminiDriverTest, ASystemMessageAddedDuringTheTurnJoinsTheSystemInstruction) {
  server.enqueue(ScriptedReply::of_text("ok"));
  ASSERT_TRUE(driver().complete(testing::redirected_request("gemini-2.5-flash")).has_value());
  const auto sent = server.requests().at(0).json;
  EXPECT_EQ(sent["systemInstruction"]["parts"][0]["text"],
            "You are terse.\n\n" + std::string(testing::kLateSystemText));
  EXPECT_EQ(sent["contents"].size(), 2u);
}

TEST_F(GeminiDriverTest, EmptyAndMalformedRepliesAreParseErrors) {
  server.enqueue(ScriptedReply::of_raw(200, "{}", "application/json"));
  EXPECT_EQ(driver().complete(user_request("g", "hi")).error(),
            LlmError::parse("No candidates in Gemini response"));
  server.enqueue(ScriptedReply::of_raw(200, R"({"candidates":[{"finishReason":"SAFETY"}]})",
                                       "application/json"));
  EXPECT_EQ(driver().complete(user_request("g", "hi")).error(),
            LlmError::parse("Gemini returned empty response (finish_reason: SAFETY)"));
  ScriptedReply limited = ScriptedReply::of_text("partial");
  limited.finish_reason = "MAX_TOKENS";
  server.enqueue(limited);
  EXPECT_EQ(driver().complete(user_request("g", "hi"))->stop_reason, StopReason::MaxTokens);
}

TEST_F(GeminiDriverTest, ErrorStatusesBecomeTheirErrorClassesWithoutTheKey) {
  base::LogCapture log;
  server.enqueue(ScriptedReply::of_error(403, "API key not valid"));
  EXPECT_EQ(driver().complete(user_request("g", "hi")).error(),
            LlmError::authentication_failed("PERMISSION_DENIED: API key not valid"));
  server.enqueue(ScriptedReply::of_raw(404, "<!DOCTYPE html><html></html>", "text/html"));
  EXPECT_EQ(driver().complete(user_request("g", "hi")).error(),
            LlmError::model_not_found("Google API returned an HTML error page \u2014 check your "
                                      "API key and model name"));
  server.enqueue(ScriptedReply::of_raw(400, "", "text/plain"));
  EXPECT_EQ(driver().complete(user_request("g", "hi")).error(), LlmError::api(400, ""));
  server.enqueue(ScriptedReply::of_error(500, "internal"));
  EXPECT_EQ(driver().complete(user_request("g", "hi")).error(),
            LlmError::api(500, "INTERNAL: internal"));
  server.enqueue(ScriptedReply::of_error(503, "busy", "0"));
  server.enqueue(ScriptedReply::of_text("back"));
  EXPECT_EQ(completion_text(*driver().complete(user_request("g", "hi"))), "back");
  for (int i = 0; i < 4; ++i) server.enqueue(ScriptedReply::of_error(429, "quota", "0"));
  EXPECT_EQ(driver().complete(user_request("g", "hi")).error(), LlmError::rate_limited(5000));
  EXPECT_EQ(server.requests().size(), 10u);

  for (const auto& record : log.records()) {
    for (const auto& field : record.fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(text->find("gk-secret"), std::string::npos) << record.message;
      }
    }
  }
}

TEST_F(GeminiDriverTest, StreamsWithTheSameToolCallIdsInEventsAndResponse) {
  ScriptedReply reply = signed_tool_reply();
  reply.finish_reason = "STOP";
  reply.delta_bytes = 4;
  std::string body = test_support::render_reply_sse(ProviderWire::Gemini, reply);
  std::size_t in_field = body.find("data:", 5) + 3;
  std::size_t in_ellipsis = body.find("\xE2\x80\xA6") + 1;
  std::size_t between_cr_and_lf = body.find("\r\n", in_ellipsis) + 1;
  reply.split_at = {in_field, in_ellipsis, between_cr_and_lf};
  server.enqueue(reply);

  auto result = run_stream(driver(), user_request("gemini-2.5-pro", "find it"));
  ASSERT_TRUE(result.response.has_value()) << result.response.error().text();
  EXPECT_EQ(result.text(), "Searching\u2026");
  EXPECT_FALSE(result.all<stream_events::ThinkingDelta>().empty());
  auto start = result.all<stream_events::ToolUseStart>();
  auto input = result.all<stream_events::ToolInputDelta>();
  auto end = result.all<stream_events::ToolUseEnd>();
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(input.at(0).text, R"({"q":"café"})");
  EXPECT_EQ(result.response->tool_calls.at(0).id, start[0].id);
  EXPECT_EQ(end[0].id, start[0].id);
  EXPECT_EQ(result.response->stop_reason, StopReason::ToolUse);
  ASSERT_EQ(result.response->content.size(), 2u);
  EXPECT_EQ(std::get<CB::Text>(result.response->content[0].value).provider_metadata,
            json({{"thought_signature", "c2lnbmF0dXJl"}}));
  EXPECT_EQ(result.all<stream_events::ContentComplete>().at(0).usage,
            (CompletionUsage{9, 2, 0, 0}));
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.path, "/v1beta/models/gemini-2.5-pro:streamGenerateContent");
  EXPECT_EQ(sent.query, "alt=sse&key=gk-secret");
}

TEST_F(GeminiDriverTest, AStreamSkipsUnreadableLinesAndReadsALastLineWithoutItsEnd) {
  std::string body =
      "data: not json\n\n"
      "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"one \"}]}}]}\n\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"two\"}]},"
      "\"finishReason\":\"MAX_TOKENS\"}],\"usageMetadata\":{\"promptTokenCount\":4}}";
  server.enqueue(ScriptedReply::of_raw(200, body, "text/event-stream"));
  auto result = run_stream(driver(), user_request("g", "hi"));
  ASSERT_TRUE(result.response.has_value());
  EXPECT_EQ(completion_text(*result.response), "one two");
  EXPECT_EQ(result.response->stop_reason, StopReason::MaxTokens);
  EXPECT_EQ(result.response->usage.input_tokens, 4u);
}

TEST_F(GeminiDriverTest, AStreamCutBeforeItsFinishReasonFailsAndKeepsWhatItSent) {
  const std::string first =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hal\"}]}}]}\n\n";
  server.enqueue(ScriptedReply::of_raw(200, first, "text/event-stream"));
  auto result = run_stream(driver(), user_request("g", "hi"));
  EXPECT_EQ(result.text(), "Hal");
  ASSERT_FALSE(result.response.has_value());
  EXPECT_EQ(result.response.error(), LlmError::http(sse_unterminated_text()));
  EXPECT_TRUE(result.all<stream_events::ContentComplete>().empty());
}

}  // namespace
}  // namespace velmiros::runtime
