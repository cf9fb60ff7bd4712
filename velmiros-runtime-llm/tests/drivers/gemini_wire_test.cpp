// The Gemini wire form: parts and replies read (and refused), Vertex contents and errors, and
// requests written in key order.
#include "velmiros/runtime/drivers/gemini_wire.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "successive_prompts.hpp"
#include "velmiros/runtime/drivers/vertex_wire.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {
namespace {

// The kind of the single part of `part_json` when read as a Gemini part, or the error.
std::string gemini_part_kind(std::string_view part_json) {
  auto reply = read_gemini_response(R"({"candidates":[{"content":{"parts":[)" +
                                    std::string(part_json) + "]}}]}");
  if (!reply) return reply.error().text();
  const GeminiPart& part = reply->candidates[0].content->parts[0];
  static constexpr std::string_view kNames[] = {"Thought", "Text", "InlineData", "FunctionCall",
                                                "FunctionResponse"};
  return std::string(kNames[part.index()]);
}

std::string vertex_part_kind(std::string_view part_json) {
  auto reply = read_vertex_response(R"({"candidates":[{"content":{"parts":[)" +
                                    std::string(part_json) + "]}}]}");
  if (!reply) return reply.error().text();
  static constexpr std::string_view kNames[] = {"Text", "InlineData", "FunctionCall",
                                                "FunctionResponse"};
  return std::string(kNames[reply->candidates[0].content->parts[0].index()]);
}

TEST(GeminiPartReading, TheFirstKindWhoseKeysFitWins) {
  constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum";
  struct Case {
    std::string_view part;
    std::string_view gemini;
    std::string_view vertex;
  };
  const Case cases[] = {
      {R"({"text":"a"})", "Text", "Text"},
      {R"({"text":"a","thought":true})", "Thought", "Text"},
      {R"({"text":"a","thought":false})", "Thought", "Text"},
      {R"({"text":"a","thought":"yes"})", "Text", "Text"},
      {R"({"text":"a","functionCall":{"name":"f","args":{}}})", "Text", "Text"},
      {R"({"functionCall":{"name":"f","args":null},"thoughtSignature":"s"})", "FunctionCall",
       "FunctionCall"},
      {R"({"inlineData":{"mimeType":"image/png","data":"AA"},"thoughtSignature":"s"})",
       "InlineData", "InlineData"},
      {R"({"functionResponse":{"name":"f","response":{"result":"ok"}}})", "FunctionResponse",
       "FunctionResponse"},
      {R"({"functionCall":{"name":"f"}})", kNoVariant, kNoVariant},
      {R"({"thought":true})", kNoVariant, kNoVariant},
      {R"({})", kNoVariant, kNoVariant},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(gemini_part_kind(c.part).starts_with(c.gemini)) << c.part;
    EXPECT_TRUE(vertex_part_kind(c.part).starts_with(c.vertex)) << c.part;
  }
  EXPECT_EQ(gemini_part_kind("{}"),
            "data did not match any variant of untagged enum GeminiPart at line 1 column 38");
}

TEST(GeminiPartReading, OnePartFromItsTextNoPositionalFormAndNoPlaceOnAMismatch) {
  struct Case {
    std::string_view text;
    std::string_view gemini;  // the kind's index as text, or the error
    std::string_view vertex;
  };
  const Case cases[] = {
      {R"({"inlineData":{"mimeType":"a/b","data":"AA"},"text":5})", "2", "1"},
      {R"({"text":"a","thoughtSignature":"s"})", "1", "0"},
      {R"(["a",true])", "data did not match any variant of untagged enum GeminiPart",
       "data did not match any variant of untagged enum VertexPart"},
      {R"([])", "data did not match any variant of untagged enum GeminiPart",
       "data did not match any variant of untagged enum VertexPart"},
      {R"({"text":"a","text":"b"})", "data did not match any variant of untagged enum GeminiPart",
       "data did not match any variant of untagged enum VertexPart"},
      {R"({"inlineData":{"mimeType":1,"data":"AA"}})",
       "data did not match any variant of untagged enum GeminiPart",
       "data did not match any variant of untagged enum VertexPart"},
      {R"({"text":)", "EOF while parsing a value at line 1 column 8",
       "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto gemini = read_gemini_part(c.text);
    auto vertex = read_vertex_part(c.text);
    EXPECT_EQ(gemini ? std::to_string(gemini->index()) : gemini.error().text(), c.gemini) << c.text;
    EXPECT_EQ(vertex ? std::to_string(vertex->index()) : vertex.error().text(), c.vertex) << c.text;
  }
  auto thought = read_gemini_part(R"({"text":"a","thought":false})");
  ASSERT_TRUE(thought);
  EXPECT_FALSE(std::get<GeminiThoughtPart>(*thought).thought);
  auto signed_call =
      read_gemini_part(R"({"functionCall":{"name":"f","args":1},"thoughtSignature":"s"})");
  ASSERT_TRUE(signed_call);
  EXPECT_EQ(std::get<GeminiFunctionCallPart>(*signed_call).thought_signature, "s");
}

TEST(GeminiReplyReading, ReadsSignaturesUsageAndLeavesUnknownKeys) {
  auto reply = read_gemini_response(R"({"candidates":[{"content":{"role":"model","parts":[
      {"text":"Hi","thoughtSignature":"c2ln"},{"functionCall":{"name":"f","args":{"q":1}},
      "thoughtSignature":"c2ln2"}]},"finishReason":"SOMETHING_NEW","safetyRatings":[]},
      {"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":7,"totalTokenCount":9},
      "modelVersion":"x"})");
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  ASSERT_EQ(reply->candidates.size(), 2u);
  const auto& parts = reply->candidates[0].content->parts;
  EXPECT_EQ(std::get<GeminiTextPart>(parts[0]).thought_signature, "c2ln");
  EXPECT_EQ(std::get<GeminiFunctionCallPart>(parts[1]).function_call.args["q"], 1);
  EXPECT_EQ(reply->candidates[0].finish_reason, "SOMETHING_NEW");
  EXPECT_FALSE(reply->candidates[1].content.has_value());
  EXPECT_EQ(reply->usage_metadata->prompt_token_count, 7u);
  EXPECT_EQ(reply->usage_metadata->candidates_token_count, 0u);

  auto empty = read_gemini_response("{}  \r\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->candidates.empty());
  auto no_parts = read_gemini_response(R"({"candidates":[{"content":{"role":"model"}}]})");
  ASSERT_TRUE(no_parts.has_value());
  EXPECT_TRUE(no_parts->candidates[0].content->parts.empty());
}

TEST(GeminiReplyReading, RefusesMalformedReplies) {
  struct Case {
    std::string_view body;
    std::string_view message_start;
  };
  const Case cases[] = {
      {R"({"candidates":null})", "invalid type: unit value"},
      {R"({"usageMetadata":{"promptTokenCount":null}})", "invalid type: unit value"},
      {R"({"usageMetadata":{"promptTokenCount":12.5}})", "invalid type"},
      {R"({"candidates":["x"]})", "invalid type: string \"x\", expected struct GeminiCandidate"},
      {R"({} {})", "trailing characters"},
      {R"({"candidates":[],"candidates":[]})", "duplicate field `candidates`"},
  };
  for (const auto& c : cases) {
    auto reply = read_gemini_response(c.body);
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_TRUE(reply.error().text().starts_with(c.message_start)) << reply.error().text();
  }
  auto only_message = read_gemini_error_response(R"({"error":{"message":"m"}})");
  ASSERT_TRUE(only_message.has_value());
  EXPECT_FALSE(only_message->error.code.has_value());
  EXPECT_FALSE(read_gemini_error_response(R"({"error":{"message":"m","code":70000}})"));
}

TEST(VertexReplyReading, AContentMustCarryPartsAndTheErrorIsReadForItsMessage) {
  auto no_parts = read_vertex_response(R"({"candidates":[{"content":{"role":"model"}}]})");
  ASSERT_FALSE(no_parts.has_value());
  EXPECT_TRUE(no_parts.error().text().starts_with("missing field `parts`"))
      << no_parts.error().text();
  auto wrong = read_vertex_response(R"({"candidates":[1]})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().text().starts_with(
      "invalid type: integer `1`, expected struct VertexCandidate"))
      << wrong.error().text();
  auto error = read_vertex_error_response(
      R"({"error":{"code":70000,"message":"denied","status":"PERMISSION_DENIED"}})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error.message, "denied");
}

TEST(GeminiRequestWriting, KeysInOrderSignaturesAfterTheirPartAndEmptyConfig) {
  GeminiRequest request;
  request.contents = {
      {"user", {GeminiTextPart{"hi", std::nullopt}}},
      {"model",
       {GeminiTextPart{"ok", "sig1"}, GeminiFunctionCallPart{{"f", nlohmann::json()}, "sig2"}}}};
  request.system_instruction = GeminiContent{std::nullopt, {GeminiTextPart{"", std::nullopt}}};
  request.generation_config = GeminiGenerationConfig{};
  EXPECT_EQ(write_gemini_request(request),
            R"({"contents":[{"role":"user","parts":[{"text":"hi"}]},{"role":"model","parts":[)"
            R"({"text":"ok","thoughtSignature":"sig1"},{"functionCall":{"name":"f","args":null},)"
            R"("thoughtSignature":"sig2"}]}],"systemInstruction":{"parts":[{"text":""}]},)"
            R"("generationConfig":{}})");

  VertexRequest vertex;
  vertex.contents = {{"model", {VertexTextPart{"ok"}, VertexFunctionCallPart{{"f", {}}}}}};
  vertex.tools = {{{{"f", "", nlohmann::json::object()}}}};
  vertex.generation_config = VertexGenerationConfig{0.7f, 100};
  EXPECT_EQ(write_vertex_request(vertex),
            R"({"contents":[{"role":"model","parts":[{"text":"ok"},{"functionCall":{"name":"f",)"
            R"("args":null}}]}],"tools":[{"functionDeclarations":[{"name":"f","description":"",)"
            R"("parameters":{}}]}],"generationConfig":{"temperature":0.7,"maxOutputTokens":100}})");
}

// The request as one tree of the library's, dumped: the text the writer must give.
std::string gemini_request_by_the_library(const GeminiRequest& request) {
  using Json = nlohmann::ordered_json;
  Json contents = Json::array();
  for (const auto& content : request.contents) contents.push_back(gemini_content_json(content));
  Json body = {{"contents", std::move(contents)}};
  if (request.system_instruction) {
    body["systemInstruction"] = gemini_content_json(*request.system_instruction);
  }
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      Json declarations = Json::array();
      for (const auto& declaration : tool.function_declarations) {
        declarations.push_back({{"name", declaration.name},
                                {"description", declaration.description},
                                {"parameters", declaration.parameters}});
      }
      tools.push_back({{"functionDeclarations", std::move(declarations)}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.generation_config) {
    Json config = Json::object();
    if (request.generation_config->temperature) {
      config["temperature"] = wire_float(*request.generation_config->temperature);
    }
    if (request.generation_config->max_output_tokens) {
      config["maxOutputTokens"] = *request.generation_config->max_output_tokens;
    }
    body["generationConfig"] = std::move(config);
  }
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(GeminiRequestWriting, SystemInstructionsOfSuccessiveCallsAreTheLibrarysText) {
  // The instructions of successive calls on one thread, as a turn's change: the same again, a
  // line in the middle, the end, cut short, bad bytes, escapes, short ones between; alone, with
  // a role, a signature and parts of other kinds, in requests with and without the members
  // after it.
  const std::vector<std::string> prompts = testing::successive_system_prompts();
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::vector<GeminiContent> instructions = {
        {std::nullopt, {GeminiTextPart{prompts[i], std::nullopt}}},
        {"system",
         {GeminiTextPart{prompts[i], "sig \"1\""}, GeminiFunctionCallPart{{"f", {{"a", 1}}}, {}},
          GeminiTextPart{"tail", std::nullopt}}},
        {std::nullopt, {}},
    };
    for (std::size_t form = 0; form < instructions.size(); ++form) {
      GeminiRequest request;
      request.system_instruction = instructions[form];
      EXPECT_EQ(write_gemini_request(request), gemini_request_by_the_library(request))
          << "call " << i << " form " << form;
      request.contents = {{"user", {GeminiTextPart{"hi \xff", std::nullopt}}}};
      request.tools = {{{{"f", "Fetch", nlohmann::json{{"type", "object"}}}}}};
      request.generation_config = GeminiGenerationConfig{0.5f, 100};
      EXPECT_EQ(write_gemini_request(request), gemini_request_by_the_library(request))
          << "call " << i << " form " << form << " with members after it";
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime
