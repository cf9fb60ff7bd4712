// OpenAI-compatible requests: what each model takes, messages and blocks, plain texts, kept schema
// texts, and URLs and authentication by mode.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/runtime/drivers/openai.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/types/tools/tool.hpp"

#include <memory>
#include <string>
#include <vector>

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using types::ContentBlock;
using types::Message;
using types::Role;

// The defaults give a keyed driver outside Azure mode, so a test passes only the argument it is
// about. The key comes last because just the authentication checks change it.
OpenAiDriver driver(std::string base_url = "https://api.example.com/v1", bool azure = false,
                    std::string key = "sk-1") {
  return OpenAiDriver(std::move(key), std::move(base_url), {}, nullptr, azure);
}

// Parses the written text back, so the checks compare JSON values and do not depend on key order
// or escaping. The tests that need exact bytes call `write_oai_request` themselves.
json body_of(const OpenAiDriver& d, const CompletionRequest& request) {
  return json::parse(write_oai_request(d.build_oai_request(request)));
}

// 0.25 has an exact binary form, so the float compares equal to the double 0.25 after it has been
// written and parsed. A value such as 0.1f would not survive the exact comparison in the model
// table.
CompletionRequest request_for(std::string model, std::vector<Message> messages = {}) {
  CompletionRequest request;
  request.model = std::move(model);
  request.messages = std::move(messages);
  request.max_tokens = 1000;
  request.temperature = 0.25f;
  return request;
}

// Each row sends the same request, limit 1000 and temperature 0.25, under another model name, so
// every difference in the body comes from the name alone.
TEST(OpenAiRequest, ModelsDecideTheTokenLimitKeyTemperatureAndThinking) {
  struct Case {
    std::string_view model;
    std::string_view limit_key;
    std::optional<double> temperature;
    bool thinking;
  };
  // Near misses are paired on purpose: `GPT-4O` must act like `gpt-4o`, `gpt-5` keeps the
  // temperature that `gpt-5-mini` drops, and `openrouter/o1` with its prefix keeps `max_tokens`.
  // For `deepseek-reasoner` the request's 0.25 gives way to 0.6, while `deepseek-r1` sends no
  // temperature at all.
  const Case cases[] = {
      {"gpt-4o", "max_tokens", 0.25, false},
      {"GPT-4O", "max_tokens", 0.25, false},
      {"o3-mini", "max_completion_tokens", std::nullopt, false},
      {"gpt-5", "max_completion_tokens", 0.25, false},
      {"gpt-5-mini", "max_completion_tokens", std::nullopt, false},
      {"deepseek-reasoner", "max_tokens", 0.6, true},
      {"deepseek-r1", "max_tokens", std::nullopt, false},
      {"openrouter/o1", "max_tokens", 0.25, false},
  };
  for (const auto& c : cases) {
    json body = body_of(driver(), request_for(std::string(c.model)));
    // On a json that is not const, `[]` adds a null under a missing key, so a wrong limit key
    // fails this comparison instead of being undefined behaviour.
    EXPECT_EQ(body[std::string(c.limit_key)], 1000) << c.model;
    // The two bools add up as integers: 1 means that exactly one limit key is present, whichever
    // it is.
    EXPECT_EQ(body.contains("max_tokens") + body.contains("max_completion_tokens"), 1) << c.model;
    if (c.temperature) {
      // The comparison is exact, so 0.6 has to be written as the double. A float 0.6 widened to
      // double would read back as about 0.60000002 and fail.
      EXPECT_EQ(body["temperature"].get<double>(), *c.temperature) << c.model;
    } else {
      EXPECT_FALSE(body.contains("temperature")) << c.model;
    }
    EXPECT_EQ(body.contains("thinking"), c.thinking) << c.model;
  }
  // Here the base URL decides, not the model: a name that means nothing still gets thinking
  // switched off explicitly.
  json moonshot = body_of(driver("https://api.moonshot.cn/v1"), request_for("anything"));
  EXPECT_EQ(moonshot["thinking"], json({{"type", "disabled"}}));
  EXPECT_FALSE(body_of(driver(), request_for("gpt-4o")).contains("tools"));
}

TEST(OpenAiRequest, MessagesKeepTheirPlaceAndBlocksConvert) {
  // Six messages become seven, because the user message that holds both a text and a tool result
  // is split in two. Its text stands before the result here, so the order checked below comes from
  // the conversion and not from the input.
  CompletionRequest request = request_for(
      "gpt-4o",
      {{Role::system, std::string("old system")},
       {Role::user, std::vector<ContentBlock>{{ContentBlock::Text{"one", std::nullopt}},
                                              {ContentBlock::Text{"two", std::nullopt}}}},
       {Role::assistant, std::vector<ContentBlock>{{ContentBlock::Thinking{"t"}},
                                                   {ContentBlock::Text{"a", std::nullopt}},
                                                   {ContentBlock::Text{"b", std::nullopt}}}},
       {Role::assistant, std::vector<ContentBlock>{{ContentBlock::ToolUse{
                             "call_1", "read", json{{"path", "x"}}, std::nullopt}}}},
       {Role::user,
        std::vector<ContentBlock>{{ContentBlock::Text{"and now?", std::nullopt}},
                                  {ContentBlock::ToolResult{"call_1", "read", "", false}}}},
       {Role::user, std::vector<ContentBlock>{{ContentBlock::Text{"see", std::nullopt}},
                                              {ContentBlock::Image{"image/png", "AAAA"}}}}});
  // The empty description and the `$schema` key are there for the tool checks below: the first
  // must still be sent as an empty string, the second must be gone.
  request.tools = {{"read", "", json{{"type", "object"}, {"$schema", "x"}}}};
  json body = body_of(driver(), request);
  const json& messages = body["messages"];
  // An ASSERT, because `messages` is const and indexing a const json array past its end is
  // undefined behaviour.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0], json({{"role", "system"}, {"content", "old system"}}));
  // A user's text blocks are joined with a newline, an assistant's with nothing between them, as
  // the next check shows. The thinking block `t` leaves no trace in the content for this model.
  EXPECT_EQ(messages[1], json({{"role", "user"}, {"content", "one\ntwo"}}));
  EXPECT_EQ(messages[2], json({{"role", "assistant"}, {"content", "ab"}}));
  // A message that only calls a tool has an empty string as content, not null or a missing key.
  // Its arguments are a string holding JSON text, not a nested object.
  EXPECT_EQ(messages[3]["content"], "");
  EXPECT_EQ(messages[3]["tool_calls"][0]["function"]["arguments"], R"({"path":"x"})");
  // The results come first, as tool messages; the text beside them follows as the user's.
  EXPECT_EQ(messages[4],
            json({{"role", "tool"}, {"content", "(empty)"}, {"tool_call_id", "call_1"}}));
  EXPECT_EQ(messages[5], json({{"role", "user"}, {"content", "and now?"}}));
  // With an image the content becomes an array of parts: the text is part 0 and the image part 1,
  // carried inline as a data URL.
  EXPECT_EQ(messages[6]["content"][1]["image_url"]["url"], "data:image/png;base64,AAAA");
  EXPECT_EQ(body["tools"][0]["function"]["description"], "");
  EXPECT_FALSE(body["tools"][0]["function"]["parameters"].contains("$schema"));
  EXPECT_EQ(body["tool_choice"], "auto");

  // A system prompt replaces every system message; a reasoner model sends reasoning back.
  request.system = "prompt";
  request.model = "deepseek-reasoner";
  json reasoner = body_of(driver(), request);
  // Still seven: the prompt takes the place of the one system message, so the assistant messages
  // stay at indexes 2 and 3. The second of them has no thinking block and must still carry an
  // empty `reasoning_content`.
  EXPECT_EQ(reasoner["messages"].size(), 7u);
  EXPECT_EQ(reasoner["messages"][0]["content"], "prompt");
  EXPECT_EQ(reasoner["messages"][2]["reasoning_content"], "t");
  EXPECT_EQ(reasoner["messages"][3]["reasoning_content"], "");
}

// The body as written when every tool schema is rewritten afresh for the call.
std::string body_with_fresh_schemas(const OpenAiDriver& d, const CompletionRequest& request) {
  // The tools are matched by index, so this relies on the built body keeping the request's tools
  // in order and number.
  OaiRequest body = d.build_oai_request(request);
  for (std::size_t i = 0; i < body.tools.size(); ++i) {
    body.tools[i].function.parameters = types::resolve_schema_refs(request.tools[i].input_schema);
    // Without the reset the body would still carry the kept text beside the fresh schema, and the
    // comparison would not test the rewrite.
    body.tools[i].function.parameters_text.reset();
  }
  return write_oai_request(body);
}

// The plain texts of the history are written from the request itself, each in its place and
// as it is, the prompt among them: with a prompt, without one, and for a reasoner model.
TEST(OpenAiRequest, PlainTextsAreWrittenFromTheRequestAsTheyAre) {
  // The texts cover a quote, a backslash, a newline, a two-byte character and a long run. The same
  // user text occurs twice and a system message stands in the middle, so a text matched by value
  // or moved to the front would show.
  const std::vector<Message> history = {
      {Role::system, std::string("leading system")},
      {Role::user, std::string("u \"quoted\" \\ caf\xc3\xa9 \n end")},
      {Role::assistant, std::string(3'000, 'a')},
      {Role::system, std::string("a redirect")},
      {Role::user, std::string("u \"quoted\" \\ caf\xc3\xa9 \n end")},
  };
  struct Case {
    std::optional<std::string> system;
    std::string model;
  };
  const Case cases[] = {{std::nullopt, "gpt-4o"},
                        {std::string("the prompt \"x\""), "gpt-4o"},
                        {std::string(6'000, 'p'), "deepseek-reasoner"}};
  for (const auto& c : cases) {
    CompletionRequest request = request_for(c.model, history);
    request.system = c.system;
    json expected = json::array();
    if (c.system) expected.push_back({{"role", "system"}, {"content", *c.system}});
    const char* roles[] = {"system", "user", "assistant", "system", "user"};
    // With a prompt the loop starts at 1, since the prompt stands in for the leading system
    // message. The later one, `a redirect`, is still expected at its place, so both kinds of case
    // expect five messages.
    for (std::size_t i = c.system ? 1 : 0; i < history.size(); ++i) {
      json message = {{"role", roles[i]}, {"content", std::get<std::string>(history[i].content)}};
      expected.push_back(std::move(message));
    }
    // The body refers to texts that belong to `request`, so `request` has to stay alive and
    // unchanged until the last write below.
    const OaiRequest body = driver().build_oai_request(request);
    const std::string written = write_oai_request(body);
    EXPECT_EQ(json::parse(written)["messages"], expected) << c.model;
    // The same bytes as the request with each text held by its message.
    OaiRequest held = body;
    // Turns each lent text into one the message owns and clears the loan, so the second write
    // takes the other path through the writer.
    for (auto& message : held.messages) {
      if (message.lent_text) message.content = std::string(*message.lent_text);
      message.lent_text.reset();
    }
    EXPECT_EQ(written, write_oai_request(held)) << c.model;
  }
}

// A thread keeps each offered schema's rewritten text: every body, in a row of calls that
// offers schemas again, changes one, shares one between tools, drops one and makes another,
// and offers more than are kept, must be the body of a fresh rewrite.
TEST(OpenAiRequest, KeptSchemaTextsGiveTheBodyOfAFreshRewrite) {
  const OpenAiDriver d = driver();
  const std::vector<types::ToolDefinition> builtin = available_tool_definitions();
  types::SharedJson edited =
      json{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  // Gathers what a rewrite has to deal with: keys to drop, a `$ref` into `$defs`, nullable types
  // in both spellings, a property name that needs escaping, and bytes that are not valid UTF-8 (a
  // lone 0xFF and a character cut after two bytes).
  const types::SharedJson awkward =
      json{{"$schema", "x"},
           {"title", "dropped"},
           {"type", "object"},
           {"$defs", {{"Item", {{"type", json::array({"string", "null"})}, {"format", "uri"}}}}},
           {"properties",
            {{"caf\xC3\xA9 \"q\" \\ \n", {{"$ref", "#/$defs/Item"}}},
             {"list",
              {{"type", "array"},
               {"items", {{"anyOf", json::array({{{"type", "integer"}}, {{"type", "null"}}})}}}}},
             {"bad \xFF", {{"description", "cut \xE6\x97"}}}}},
           {"required", json::array({"list"})}};
  // This is a JSON string whose content is the text of a schema, not a parsed object.
  const types::SharedJson as_text =
      json(R"({"type":"object","properties":{"n":{"type":"number"}}})");
  auto tool = [](std::string name, types::SharedJson schema) {
    return types::ToolDefinition{std::move(name), "Does \"things\"\n\xE6\x97\xA5",
                                 std::move(schema)};
  };
  // The built-in tools are offered twice in a row, so the second call meets texts kept by the
  // first. The mixed call then uses `edited` and `awkward` under two names each and adds a null
  // and a number as schemas; the last call offers nothing.
  std::vector<std::vector<types::ToolDefinition>> calls;
  calls.push_back(builtin);
  calls.push_back(builtin);
  calls.push_back({tool("edited", edited), tool("awkward", awkward), tool("text", as_text),
                   tool("shared", awkward), tool("null", types::SharedJson()),
                   tool("number", json(42)), tool("edited_again", edited)});
  calls.push_back({});
  for (auto& call : calls) {
    CompletionRequest request = request_for("gpt-4o", {{Role::user, std::string("hi")}});
    request.tools = call;
    EXPECT_EQ(write_oai_request(d.build_oai_request(request)), body_with_fresh_schemas(d, request))
        << call.size() << " tools";
  }

  // A schema changed after it was offered (the kept copy makes the edit copy it).
  CompletionRequest request = request_for("gpt-4o");
  edited.edit()["properties"]["b"] = json{{"type", "boolean"}};
  request.tools = {tool("edited", edited)};
  const std::string after_edit = write_oai_request(d.build_oai_request(request));
  EXPECT_EQ(after_edit, body_with_fresh_schemas(d, request));
  // Equality alone would also hold if both bodies still showed the old schema, so the new property
  // is looked for by its text.
  EXPECT_NE(after_edit.find(R"("b":{"type":"boolean"})"), std::string::npos);

  // Schemas made and dropped one after another, more of them than a thread keeps.
  for (int round = 0; round < 2; ++round) {
    std::vector<types::ToolDefinition> many;
    for (int i = 0; i < 600; ++i) {
      many.push_back(
          tool("t" + std::to_string(i),
               json{{"type", "object"},
                    {"properties", {{"p" + std::to_string(i + round), json::object()}}}}));
    }
    request.tools = many;
    EXPECT_EQ(write_oai_request(d.build_oai_request(request)), body_with_fresh_schemas(d, request));
    // Cuts the list to its first three tools, which were offered just before among the 600.
    request.tools.edit().resize(3);
    EXPECT_EQ(write_oai_request(d.build_oai_request(request)), body_with_fresh_schemas(d, request));
  }
}

TEST(OpenAiRequest, UrlsAndAuthenticationFollowTheMode) {
  // Outside Azure mode the base URL is used as given, so its trailing slash leads to a double one.
  // In Azure mode both trailing slashes go before the deployment name is added.
  EXPECT_EQ(driver("https://x/v1/").chat_completions_url("m"), "https://x/v1//chat/completions");
  OpenAiDriver azure = driver("https://r.openai.azure.com/openai/deployments//", true);
  EXPECT_EQ(azure.chat_completions_url("gpt4"),
            "https://r.openai.azure.com/openai/deployments/gpt4/chat/completions?api-version="
            "2024-10-21");
  EXPECT_EQ(azure.openai_auth_header()->name, "api-key");
  EXPECT_EQ(driver().openai_auth_header()->value, "Bearer sk-1");
  // An empty key gives no header in either mode, rather than a header with an empty value.
  EXPECT_FALSE(driver("https://x", false, "").openai_auth_header().has_value());
  EXPECT_FALSE(driver("https://x", true, "").openai_auth_header().has_value());
}

}  // namespace
}  // namespace velmiros::runtime
