// The Anthropic wire form: requests written with their blocks and cache marker, and replies read
// in any key order or refused whole.
#include "velmiros/runtime/drivers/anthropic_wire.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "successive_prompts.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;

// Content given as a block list is written as a JSON array, while a message built from a
// std::string stays a plain JSON string. The tests below need both forms, because only a block can
// carry the cache marker.
Message blocks(Role role, std::vector<ContentBlock> content) {
  return {role, std::move(content)};
}

// The bodies are compared byte for byte, so the order of the members is pinned too: model,
// max_tokens, system, messages, temperature, stream. One request is changed step by step, and each
// check also sees what earlier steps set.
TEST(AnthropicRequestWriting, AMinimalRequestHasOnlyModelMaxTokensAndMessages) {
  ApiRequest request{.model = "claude-x", .max_tokens = 64};
  EXPECT_EQ(write_api_request(request), R"({"model":"claude-x","max_tokens":64,"messages":[]})");
  // JSON has no NaN. A temperature that is set but is not a number is written as null, while one
  // that was never set leaves no member at all, as in the first check.
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  request.stream = true;
  // An empty prompt stays the plain string "" and gets no cache marker. The non-empty prompt
  // further down becomes an array with one marked text block.
  request.system = system_with_cache_control(std::string());
  EXPECT_EQ(write_api_request(request),
            R"({"model":"claude-x","max_tokens":64,"system":"","messages":[],)"
            R"("temperature":null,"stream":true})");
  request.system = system_with_cache_control(std::string("Be brief."));
  // The float must keep its own short digits. Widened to double, 0.7f would print as
  // 0.699999988079071 instead of 0.7.
  request.temperature = 0.7f;
  // A false stream flag is expressed by leaving the member out, so the body ends after the
  // temperature.
  request.stream = false;
  EXPECT_EQ(write_api_request(request),
            R"({"model":"claude-x","max_tokens":64,"system":[{"type":"text","text":"Be brief.",)"
            R"("cache_control":{"type":"ephemeral"}}],"messages":[],"temperature":0.7})");
}

TEST(AnthropicRequestWriting, BlocksConvertAndTheCacheMarkerLandsOnTheSecondToLastMessage) {
  // With four messages the second to last is the user message holding two tool results and an
  // image. Its last block, the image, is the one that must get the marker.
  std::vector<ApiMessage> messages = {
      to_api_message({Role::user, std::string("hi")}),
      to_api_message(
          blocks(Role::assistant, {{ContentBlock::Thinking{"hmm"}},
                                   {ContentBlock::Text{"calling", nlohmann::json{{"k", 1}}}},
                                   {ContentBlock::ToolUse{"t1", "f", "{\"a\":1}", std::nullopt}},
                                   {ContentBlock::ToolUse{"t2", "g", "[1]", std::nullopt}}})),
      to_api_message(blocks(Role::user, {{ContentBlock::ToolResult{"t1", "f", "ok", false}},
                                         {ContentBlock::ToolResult{"t2", "g", "bad", true}},
                                         {ContentBlock::Image{"image/png", "AAAA"}}})),
      to_api_message(blocks(Role::assistant, {{ContentBlock::Thinking{"only"}}})),
  };
  // This changes the list in place, so it has to run before the request takes the messages.
  mark_cache_breakpoint(messages);
  ApiRequest request{.model = "m", .max_tokens = 1, .messages = messages};
  // Thinking blocks are dropped: "hmm" vanishes, and the last message, which held nothing else,
  // stays with an empty content array. The extra JSON value on the text block is not written. Tool
  // input "{\"a\":1}" goes out as an object, but "[1]" is no object and becomes {}. is_error
  // appears only for the result where it is true.
  EXPECT_EQ(write_api_request(request),
            R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"calling"},)"
            R"({"type":"tool_use","id":"t1","name":"f","input":{"a":1}},)"
            R"({"type":"tool_use","id":"t2","name":"g","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":"bad","is_error":true},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"},)"
            R"("cache_control":{"type":"ephemeral"}}]},{"role":"assistant","content":[]}]})");
}

// Three lists leave the marker no place. In the first, the second to last message is plain text
// without blocks. In the second, that message ends in a tool use. In the third there is only one
// message, so no second to last exists.
TEST(AnthropicRequestWriting, NoMarkerOnPlainTextOrAToolUseBeforeTheLastMessage) {
  std::vector<ApiMessage> plain = {to_api_message({Role::user, std::string("a")}),
                                   to_api_message({Role::assistant, std::string("b")})};
  mark_cache_breakpoint(plain);
  std::vector<ApiMessage> tool_use = {
      to_api_message(blocks(Role::assistant, {{ContentBlock::ToolUse{"t", "f", {}, {}}}})),
      to_api_message({Role::user, std::string("b")})};
  mark_cache_breakpoint(tool_use);
  std::vector<ApiMessage> single = {
      to_api_message(blocks(Role::user, {{ContentBlock::Text{"a", std::nullopt}}}))};
  mark_cache_breakpoint(single);
  // Searching the whole body catches a marker on any message, not just on the one where it would
  // normally land.
  for (const auto* list : {&plain, &tool_use, &single}) {
    std::string body = write_api_request({.model = "m", .messages = *list});
    EXPECT_EQ(body.find("cache_control"), std::string::npos) << body;
  }
}

// The request as one tree of the library's, dumped: the text the writer must give.
std::string anthropic_request_by_the_library(const ApiRequest& request) {
  using Json = nlohmann::ordered_json;
  // ordered_json keeps members in the order they are added, so the order of the assignments in
  // this function is the expected wire order. Sorting them differently here would break the
  // comparison even with equal values.
  Json body = {{"model", request.model}, {"max_tokens", request.max_tokens}};
  if (request.system) {
    if (const auto* text = std::get_if<std::string>(&*request.system)) {
      body["system"] = *text;
    } else {
      Json blocks = Json::array();
      for (const auto& block : std::get<std::vector<ApiSystemBlock>>(*request.system)) {
        Json one = {{"type", block.type}, {"text", block.text}};
        // The double braces make an object with one member. Single braces around the two strings
        // would give a two-element array.
        if (block.cache_control) one["cache_control"] = {{"type", block.cache_control->type}};
        blocks.push_back(std::move(one));
      }
      body["system"] = std::move(blocks);
    }
  }
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    // std::get throws when the content is a block list, so this function serves only requests
    // whose messages are all plain text.
    messages.push_back(
        {{"role", message.role}, {"content", std::get<std::string>(message.content)}});
  }
  // The messages member is written even when the list is empty, unlike tools, which are left out
  // when there are none.
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      tools.push_back({{"name", tool.name},
                       {"description", tool.description},
                       {"input_schema", tool.input_schema}});
    }
    body["tools"] = std::move(tools);
  }
  // Handing the float straight to the library would widen it to double and print the longer
  // digits, so it is converted first.
  if (request.temperature) body["temperature"] = wire_float(*request.temperature);
  if (request.stream) body["stream"] = true;
  // The prompts and the tool description hold bytes that are not UTF-8. With the library's default
  // handler dump would throw on them; replace writes U+FFFD instead. The indent of -1 keeps the
  // text on one line.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(AnthropicRequestWriting, SystemPromptsOfSuccessiveCallsAreTheLibrarysText) {
  // The prompts of successive calls on one thread, as a turn's change: the same again, a line
  // in the middle, the end, cut short, bad bytes, escapes, short ones between; each as plain
  // text and as a marked block, in requests with and without the members after it.
  const std::vector<std::string> prompts = testing::successive_system_prompts();
  // The prompts are written one after another on the same thread, so anything the writer carried
  // over from an earlier call would show as a difference. Each prompt is written four times: plain
  // and marked, each with a bare request and with a filled one.
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    for (bool marked : {false, true}) {
      ApiRequest request{.model = "claude-x", .max_tokens = 1024};
      if (marked) {
        request.system = system_with_cache_control(prompts[i]);
      } else {
        request.system = ApiSystem(prompts[i]);
      }
      EXPECT_EQ(write_api_request(request), anthropic_request_by_the_library(request))
          << "call " << i << (marked ? " (marked)" : "");
      request.messages = {to_api_message({Role::user, std::string("ping \"1\"")}),
                          to_api_message({Role::assistant, std::string("pong")})};
      // The byte \xff can never occur in UTF-8, so this checks that the writer replaces bad bytes
      // outside the system prompt too.
      request.tools = {{"web_fetch", "Fetch \xff", nlohmann::json{{"type", "object"}}}};
      // 0.5 is exact in binary, so its digits are the same as float and as double.
      request.temperature = 0.5f;
      request.stream = true;
      EXPECT_EQ(write_api_request(request), anthropic_request_by_the_library(request))
          << "call " << i << (marked ? " (marked)" : "") << " with members after it";
    }
  }
}

TEST(AnthropicReplyReading, ReadsBlocksWhateverTheOrderOfTheirKeys) {
  // In the first block the type comes after the fields it governs, so the reader cannot rely on
  // seeing it first. The null citations member does not stop the text block from being read, and a
  // tool input may be a plain string as well as an object.
  auto reply = read_api_response(R"({"id":"msg","content":[
      {"signature":"s","thinking":"plan","type":"thinking"},
      {"type":"text","text":"Hi","citations":null},
      {"type":"tool_use","id":"t","name":"f","input":"raw"}],
      "stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})");
  // This must stop the test on failure, since the lines below dereference the reply and index its
  // blocks.
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  ASSERT_EQ(reply->content.size(), 3u);
  EXPECT_EQ(std::get<ResponseThinkingBlock>(reply->content[0]).thinking, "plan");
  EXPECT_EQ(std::get<ResponseTextBlock>(reply->content[1]).text, "Hi");
  EXPECT_EQ(std::get<ResponseToolUseBlock>(reply->content[2]).input, "raw");
  // Cache counts that are absent read as zero. An explicit null is another matter and is refused
  // in the next test.
  EXPECT_EQ(reply->usage.cache_creation_input_tokens, 0u);
  EXPECT_EQ(reply->usage.cache_read_input_tokens, 0u);

  auto error = read_api_error_response(
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error.message, "Overloaded");
}

TEST(AnthropicReplyReading, RefusesTheWholeReplyOnAnyFault) {
  struct Case {
    std::string_view body;
    // Only the start of the error text is compared, so whatever the reader adds after it is not
    // pinned here.
    std::string_view message_start;
  };
  // Each body has one fault. A null is not the same as a missing member: a null stop_reason gives
  // "invalid type", a usage without output_tokens gives "missing field". The cache count case
  // shows that a default covers only absence. The last body is a complete reply followed by an x,
  // and it is still refused whole.
  const Case cases[] = {
      {R"({"content":[],"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}})",
       "invalid type: unit value"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1}})",
       "missing field `output_tokens`"},
      {R"({"content":[{"type":"redacted_thinking","data":"x"}],"stop_reason":"end_turn",
          "usage":{"input_tokens":1,"output_tokens":1}})",
       "unknown variant `redacted_thinking`, expected one of `text`, `tool_use`, `thinking`"},
      {R"({"content":[{"text":"x"}],"stop_reason":"e","usage":{"input_tokens":1,
          "output_tokens":1}})",
       "missing field `type`"},
      {R"({"content":[{"type":"text"}],"stop_reason":"e","usage":{"input_tokens":1,
          "output_tokens":1}})",
       "missing field `text`"},
      {R"({"content":["x"],"stop_reason":"e","usage":{"input_tokens":1,"output_tokens":1}})",
       "invalid type: string \"x\", expected internally tagged enum ResponseContentBlock"},
      {R"({"content":[],"stop_reason":"e","usage":{"input_tokens":1,"output_tokens":1,
          "cache_read_input_tokens":null}})",
       "invalid type: unit value"},
      {R"({"content":[],"stop_reason":"e","usage":{"input_tokens":1,"output_tokens":1}} x)",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto reply = read_api_response(c.body);
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_TRUE(reply.error().text().starts_with(c.message_start)) << reply.error().text();
  }
  // The inner error object lacks its message, and that alone refuses the whole error reply.
  EXPECT_FALSE(read_api_error_response(R"({"error":{"type":"x"}})").has_value());
  // Text that is not JSON and JSON that is not the reply are told apart by kind.
  EXPECT_EQ(read_api_response("{").error().kind, types::JsonRecordErrorKind::Syntax);
  // This body is valid JSON but has neither stop_reason nor usage, so the kind is Data and not
  // Syntax.
  EXPECT_EQ(read_api_response(R"({"content":[]})").error().kind, types::JsonRecordErrorKind::Data);
}

}  // namespace
}  // namespace velmiros::runtime
