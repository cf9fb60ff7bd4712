#include "velmiros/runtime/drivers/openai_wire.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

TEST(OaiResponseReading, ReadsChoicesUsageAndLogprobs) {
  auto reply = read_oai_response(R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant",
      "content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f",
      "arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls","logprobs":{"content":[
      {"token":"Hi","logprob":-1,"bytes":[72]}]}}],
      "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
      "prompt_tokens_details":{"cached_tokens":0},"cost":0.0012}})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(reply->choices.size(), 1u);
  const OaiChoice& choice = reply->choices[0];
  EXPECT_FALSE(choice.message.content.has_value());
  ASSERT_TRUE(choice.message.tool_calls.has_value());
  EXPECT_EQ((*choice.message.tool_calls)[0].function.arguments, "{\"a\":1}");
  EXPECT_EQ(choice.finish_reason, "tool_calls");
  ASSERT_TRUE(choice.logprobs.has_value());
  EXPECT_EQ(choice.logprobs->content[0].logprob, -1.0f);
  EXPECT_TRUE(choice.logprobs->content[0].top_logprobs.empty());
  EXPECT_EQ(reply->usage->prompt_tokens, 10u);
  EXPECT_EQ(reply->usage->cost, 0.0012);
}

TEST(OaiResponseReading, AbsentAndNullMembersReadAsAbsent) {
  for (std::string_view body : {R"({"choices":[],"usage":null})", R"({"choices":[]})"}) {
    auto reply = read_oai_response(body);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->choices.empty());
    EXPECT_FALSE(reply->usage.has_value());
  }
  auto empty_logprobs =
      read_oai_response(R"({"choices":[{"message":{},"logprobs":{}}],"usage":{"prompt_tokens":1,
      "completion_tokens":2,"cost":null}})");
  ASSERT_TRUE(empty_logprobs.has_value()) << empty_logprobs.error();
  EXPECT_TRUE(empty_logprobs->choices[0].logprobs->content.empty());
  EXPECT_FALSE(empty_logprobs->usage->cost.has_value());
}

TEST(OaiResponseReading, RefusesMalformedRepliesWithTheReadersMessage) {
  struct Case {
    std::string_view body;
    std::string_view message_start;
  };
  const Case cases[] = {
      {R"({"usage":null})", "missing field `choices`"},
      {R"({"choices":[],"usage":{"prompt_tokens":10}})", "missing field `completion_tokens`"},
      {R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1}})", "invalid value"},
      {R"({"choices":[],"usage":{"prompt_tokens":1.5,"completion_tokens":1}})", "invalid type"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function","function":
          {"name":"f","arguments":{"a":1}}}]}}]})",
       "invalid type: map"},
      {R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":
          {"name":"f","arguments":""}}]}}]})",
       "missing field `id`"},
      {R"({"choices":[{"message":{},"logprobs":{"content":null}}]})", "invalid type: unit value"},
      {R"({"choices":[{"message":{},"logprobs":{"content":[{"token":"a","logprob":null}]}}]})",
       "invalid type: unit value"},
      {R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
      {R"({"choices":[],"usage":[1]})", "invalid length 1, expected struct OaiUsage with 3"},
      {R"({"choices":[],"usage":"x"})", "invalid type: string \"x\", expected struct OaiUsage"},
  };
  for (const auto& c : cases) {
    auto reply = read_oai_response(c.body);
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_TRUE(reply.error().starts_with(c.message_start)) << reply.error();
    EXPECT_NE(reply.error().find(" at line "), std::string::npos) << reply.error();
  }
}

TEST(OaiRequestWriting, KeysComeInTheirOrderAndAbsentOnesAreLeftOut) {
  OaiRequest request;
  request.model = "gpt-4o";
  OaiMessage assistant{.role = "assistant"};
  assistant.tool_calls = std::vector<OaiToolCall>{{"c1", "function", {"f", "{}"}},
                                                  {"c2", "function", {"g", "{\"x\":1}"}}};
  OaiMessage user{.role = "user"};
  user.content = OaiMessageContent(std::vector<OaiContentPart>{
      OaiTextPart{"look"}, OaiImagePart{{"data:image/png;base64,AAAA"}}});
  request.messages = {assistant, user};
  request.max_tokens = 100;
  request.temperature = 0.6f;
  request.stream = true;
  request.stream_options = nlohmann::json{{"include_usage", true}};
  EXPECT_EQ(write_oai_request(request),
            R"({"model":"gpt-4o","messages":[{"role":"assistant","tool_calls":[{"id":"c1",)"
            R"("type":"function","function":{"name":"f","arguments":"{}"}},{"id":"c2",)"
            R"("type":"function","function":{"name":"g","arguments":"{\"x\":1}"}}]},)"
            R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url",)"
            R"("image_url":{"url":"data:image/png;base64,AAAA"}}]}],"max_tokens":100,)"
            R"("temperature":0.6,"stream":true,"stream_options":{"include_usage":true}})");

  OaiRequest nan;
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  nan.logprobs = true;
  nan.top_logprobs = 5;
  EXPECT_EQ(write_oai_request(nan),
            R"({"model":"","messages":[],"temperature":null,"logprobs":true,"top_logprobs":5})");
}

}  // namespace
}  // namespace velmiros::runtime
