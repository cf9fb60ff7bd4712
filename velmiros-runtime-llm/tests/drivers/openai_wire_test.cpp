// The OpenAI wire form: responses read (absent, null and malformed members), requests written in
// key order, and the compact JSON text against the library's.
#include "velmiros/runtime/drivers/openai_wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {
namespace {

TEST(OaiResponseReading, ReadsChoicesUsageAndLogprobs) {
  // The body mixes members the record keeps with ones the checks ignore, such as total_tokens. The
  // arguments are a JSON text inside a string, so reading removes one level of escapes and leaves
  // the inner object unparsed.
  auto reply = read_oai_response(R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant",
      "content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f",
      "arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls","logprobs":{"content":[
      {"token":"Hi","logprob":-1,"bytes":[72]}]}}],
      "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
      "prompt_tokens_details":{"cached_tokens":0},"cost":0.0012}})");
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  ASSERT_EQ(reply->choices.size(), 1u);
  const OaiChoice& choice = reply->choices[0];
  EXPECT_FALSE(choice.message.content.has_value());
  ASSERT_TRUE(choice.message.tool_calls.has_value());
  EXPECT_EQ((*choice.message.tool_calls)[0].function.arguments, "{\"a\":1}");
  EXPECT_EQ(choice.finish_reason, "tool_calls");
  ASSERT_TRUE(choice.logprobs.has_value());
  // The log-probability comes as the whole number -1 and must still read as a float; -1 is exact
  // in binary, so plain equality holds.
  EXPECT_EQ(choice.logprobs->content[0].logprob, -1.0f);
  // A token without top_logprobs reads as an empty list, not as an error.
  EXPECT_TRUE(choice.logprobs->content[0].top_logprobs.empty());
  EXPECT_EQ(reply->usage->prompt_tokens, 10u);
  EXPECT_EQ(reply->usage->cost, 0.0012);
}

TEST(OaiResponseReading, AbsentAndNullMembersReadAsAbsent) {
  for (std::string_view body : {R"({"choices":[],"usage":null})", R"({"choices":[]})"}) {
    auto reply = read_oai_response(body);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_TRUE(reply->choices.empty());
    EXPECT_FALSE(reply->usage.has_value());
  }
  // An empty logprobs object is present with an empty list, which differs from absent logprobs. A
  // null cost reads as absent, although the two counts beside it are required.
  auto empty_logprobs =
      read_oai_response(R"({"choices":[{"message":{},"logprobs":{}}],"usage":{"prompt_tokens":1,
      "completion_tokens":2,"cost":null}})");
  ASSERT_TRUE(empty_logprobs.has_value()) << empty_logprobs.error().text();
  EXPECT_TRUE(empty_logprobs->choices[0].logprobs->content.empty());
  EXPECT_FALSE(empty_logprobs->usage->cost.has_value());
}

TEST(OaiResponseReading, RefusesMalformedRepliesWithTheReadersMessage) {
  struct Case {
    std::string_view body;
    std::string_view message_start;
  };
  // A record may also come as an array of its fields in order, and then its length is checked. In
  // [[[{}]]] the outer array is the response, the next one the list of choices and the third a
  // choice holding only its message: 1 field where 3 are expected. An absent log-probability list
  // is accepted elsewhere, but a null one is refused here.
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
      // The array form carries every field, the optional ones too.
      {R"({"choices":[],"usage":[1,2]})", "invalid length 2, expected struct OaiUsage with 3"},
      {R"([[]])", "invalid length 1, expected struct OaiResponse with 2"},
      {R"([[{"message":["hi"]}]])", "invalid length 1, expected struct OaiResponseMessage with 3"},
      {R"([[[{}]]])", "invalid length 1, expected struct OaiChoice with 3"},
      {R"({"choices":[],"usage":"x"})", "invalid type: string \"x\", expected struct OaiUsage"},
  };
  for (const auto& c : cases) {
    auto reply = read_oai_response(c.body);
    ASSERT_FALSE(reply.has_value()) << c.body;
    // Only the start is compared, because the text goes on with the place of the error; the next
    // check makes sure that place is there.
    EXPECT_TRUE(reply.error().text().starts_with(c.message_start)) << reply.error().text();
    EXPECT_NE(reply.error().text().find(" at line "), std::string::npos) << reply.error().text();
  }
}

// A read reply as text, to compare two reads of one body.
std::string record_text(const OaiResponse& reply) {
  // Comparing texts covers the written members at once, and a failed check prints both replies in
  // full.
  return document::to_compact_json(document::write_value(reply, document::kJsonWriting));
}

// The direct reader against the record reader on a table of bodies: the same record or the
// same error for every one, and the direct reader taking the replies providers send while it
// leaves anything doubtful to the record reader.
TEST(OaiResponseReading, DirectReadingGivesTheRecordReadersResult) {
  // Unscoped on purpose of use: a Taken compares directly with the bool from has_value() below.
  enum Taken : bool { left = false, taken = true };
  struct Case {
    std::string_view what;
    std::string body;
    Taken direct;
  };
  // A hundred nested arrays under a name the reply does not use. Shallow unknown members are taken
  // in the table below, so it is the depth that makes the direct reader give up.
  std::string deep = R"({"choices":[],"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The last column tells only whether the direct reader answers itself; left does not mean that
  // the body is invalid. A cost of 5e-324 is a proper JSON number and is still left. The limits
  // depend on the member: 18446744073709551615, the largest unsigned 64-bit value, is taken as a
  // count, and -0 is taken as a cost but left as a count. Unknown members may repeat, while a
  // repeated choices or content is left.
  const Case cases[] = {
      {"the bench's reply",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"pong",)"
       R"("role":"assistant"}}],"id":"chatcmpl-fake","model":"gpt-4o-mini",)"
       R"("object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":20,)"
       R"("total_tokens":22}})",
       taken},
      {"tool calls",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":)"
       R"(\"ls \\\"a b\\\"\"}"}},{"function":{"arguments":"{}","name":"web"},"type":"function",)"
       R"("id":"c2","index":1}]},"finish_reason":"tool_calls"}]})",
       taken},
      {"escapes and non-ASCII text",
       "{\"choices\":[{\"message\":{\"content\":\"a\\nb\\t\\\"q\\\" \\\\ \\/ \\b\\f\\r "
       "\\u00e9\\u4e2d\\ud83d\\ude00\\u0000 \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\","
       "\"reasoning_content\":\"<think>x</think>\"}}]}",
       taken},
      {"log-probabilities",
       R"({"choices":[{"message":{"content":"Hi"},"logprobs":{"refusal":null,"content":[)"
       R"({"token":"Hi","logprob":-0.0001,"bytes":[72,105],"top_logprobs":[{"token":"Hi",)"
       R"("logprob":-1e-5},{"token":"Hey","logprob":-3,"bytes":null},{"token":"H",)"
       R"("logprob":-0}]},{"token":"!","logprob":-2.5E+1,"top_logprobs":[]}]}}]})",
       taken},
      {"usage numbers",
       R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0,)"
       R"("cost":12,"prompt_tokens_details":{"cached_tokens":0,"audio":[1.5e300,-7,true]}}})",
       taken},
      {"blank space everywhere",
       "\r\n\t {\t\"choices\" :\r\n[ { \"message\" : { } } ] , "
       "\"usage\" : null }\n ",
       taken},
      {"unknown members of every kind, repeated",
       R"({"id":1,"id":"x","meta":{"a":[{"b":null},false,"\u00e9\"",-0.5e-3]},"choices":[)"
       R"({"message":{"content":"x","refusal":null,"annotations":[]},"finish_reason":null}]})",
       taken},
      {"escaped member names", R"({"\u0063hoices":[{"mess\u0061ge":{"content":"x"}}],"\u00e9":1})",
       taken},
      {"several choices",
       R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"},"finish_reason":)"
       R"("length"}]})",
       taken},
      {"a cost of negative zero",
       R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"cost":-0}})", taken},
      {"a cost below the normal range",
       R"({"choices":[],"usage":{"prompt_tokens":1,)"
       R"("completion_tokens":2,"cost":5e-324}})",
       left},
      {"a cost beyond 64 bits",
       R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,)"
       R"("cost":123456789012345678901234567890}})",
       left},
      {"records given as arrays", R"([[{"message":["hi",null,"why"]}],null])", left},
      {"deep unknown member", deep, left},
      {"missing choices", R"({"usage":null})", left},
      {"missing usage count", R"({"choices":[],"usage":{"prompt_tokens":10}})", left},
      {"negative count", R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1}})",
       left},
      {"negative zero count",
       R"({"choices":[],"usage":{"prompt_tokens":-0,"completion_tokens":1}})", left},
      {"fractional count", R"({"choices":[],"usage":{"prompt_tokens":1.0,"completion_tokens":1}})",
       left},
      {"arguments as an object",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function","function":)"
       R"({"name":"f","arguments":{"a":1}}}]}}]})",
       left},
      {"tool call without an id",
       R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":)"
       R"({"name":"f","arguments":""}}]}}]})",
       left},
      {"null log-probability list", R"({"choices":[{"message":{},"logprobs":{"content":null}}]})",
       left},
      {"log-probability beyond a float",
       R"({"choices":[{"message":{},"logprobs":{"content":[{"token":"a","logprob":-1e39}]}}]})",
       left},
      {"repeated choices", R"({"choices":[],"choices":[]})", left},
      {"repeated content", R"({"choices":[{"message":{"content":"a","content":"b"}}]})", left},
      {"text after the reply", R"({"choices":[]} x)", left},
      {"trailing comma", R"({"choices":[],})", left},
      {"lone surrogate", R"({"choices":[],"x":"\ud800"})", left},
      {"low surrogate first", R"({"choices":[{"message":{"content":"\udc00"}}]})", left},
      {"bad escape", R"({"choices":[{"message":{"content":"\q"}}]})", left},
      {"bytes that are not UTF-8", "{\"choices\":[],\"x\":\"\xff\"}", left},
      {"control character", "{\"choices\":[{\"message\":{\"content\":\"a\x01\"}}]}", left},
      {"leading zero", R"({"choices":[],"x":01})", left},
      {"number out of range", R"({"choices":[],"x":1e400})", left},
      {"cut short", R"({"choices":[{"message":{"content":"a)", left},
      {"empty body", "", left},
  };
  for (const auto& c : cases) {
    // An empty result means the direct reader gave up; it carries no error text of its own, so the
    // errors compared below come from the other two calls.
    const auto direct = read_oai_response_directly(c.body);
    EXPECT_EQ(direct.has_value(), c.direct) << c.what;
    // The record reader is the reference: both the direct result and the public function are
    // measured against it.
    const auto old = read_wire_record<OaiResponse>(c.body);
    const auto read = read_oai_response(c.body);
    // Both must succeed or both fail before either is dereferenced or asked for its error, so a
    // mismatch ends the test here.
    ASSERT_EQ(read.has_value(), old.has_value()) << c.what;
    if (old) {
      EXPECT_EQ(record_text(*read), record_text(*old)) << c.what;
      // A body the direct reader left has no record to compare, but the public function was
      // already checked for it above.
      if (direct) {
        EXPECT_EQ(record_text(*direct), record_text(*old)) << c.what;
      }
    } else {
      // The whole message must agree, so a caller cannot tell from an error that another reader
      // was tried first.
      EXPECT_EQ(read.error().text(), old.error().text()) << c.what;
    }
  }
}

TEST(OaiRequestWriting, KeysComeInTheirOrderAndAbsentOnesAreLeftOut) {
  OaiRequest request;
  request.model = "gpt-4o";
  OaiMessage assistant{.role = "assistant"};
  // The assistant message has no content, so its content key must be missing from the text, not
  // null. The arguments are strings and get escaped once more when written.
  assistant.tool_calls = std::vector<OaiToolCall>{{"c1", "function", {"f", "{}"}},
                                                  {"c2", "function", {"g", "{\"x\":1}"}}};
  OaiMessage user{.role = "user"};
  user.content = OaiMessageContent(std::vector<OaiContentPart>{
      OaiTextPart{"look"}, OaiImagePart{{"data:image/png;base64,AAAA"}}});
  request.messages = {assistant, user};
  request.max_tokens = 100;
  // As a double this float is 0.6000000238418579; the expected text has 0.6, the shortest form
  // that still gives the same float.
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

  // Model and messages are written even when empty, while unset members and an unset stream flag
  // leave no key. NaN has no JSON number, so the temperature becomes null, but its key stays
  // because the member is set.
  OaiRequest nan;
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  nan.logprobs = true;
  nan.top_logprobs = 5;
  EXPECT_EQ(write_oai_request(nan),
            R"({"model":"","messages":[],"temperature":null,"logprobs":true,"top_logprobs":5})");
}

// The request as a JSON tree of the record, written by the library: what the direct writer
// must match byte for byte.
std::string written_by_the_library(const OaiRequest& request) {
  using Json = nlohmann::ordered_json;
  // An ordered_json object keeps its keys in the order of insertion, so the order of the
  // statements below is the key order the direct writer is held to. Moving one of them changes the
  // expected text.
  Json body = {{"model", request.model}};
  Json messages = Json::array();
  for (const auto& message : request.messages) messages.push_back(oai_message_json(message));
  body["messages"] = std::move(messages);
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.max_completion_tokens) body["max_completion_tokens"] = *request.max_completion_tokens;
  // Without wire_float the float would be widened to a double, and 0.1f would come out as
  // 0.10000000149011612.
  if (request.temperature) body["temperature"] = wire_float(*request.temperature);
  // An empty list of tools leaves the key out, unlike messages, which is written as an empty
  // array.
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      tools.push_back({{"type", tool.type},
                       {"function",
                        {{"name", tool.function.name},
                         {"description", tool.function.description},
                         {"parameters", tool.function.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.tool_choice) body["tool_choice"] = *request.tool_choice;
  // The stream key appears only as true; false is expressed by its absence.
  if (request.stream) body["stream"] = true;
  if (request.stream_options) body["stream_options"] = *request.stream_options;
  if (request.thinking) body["thinking"] = *request.thinking;
  if (request.logprobs) body["logprobs"] = true;
  // The test is for presence, not for the number, so a set value of 0 is written.
  if (request.top_logprobs) body["top_logprobs"] = *request.top_logprobs;
  // An indent of -1 gives the compact form, and false keeps non-ASCII characters as UTF-8. The
  // replace handler puts U+FFFD in place of invalid bytes; the default handler would throw on
  // several of the awkward texts.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Texts with everything a JSON string escapes or replaces.
const std::vector<std::string> kAwkwardTexts = {
    "",
    "plain words",
    "quote \" backslash \\ slash /",
    std::string("controls \x01\x02\b\f\n\r\t\x1f end") + std::string(1, '\0') + "nul",
    "del \x7f stays",
    "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
    "bad \xff byte",
    "cut \xe6\x97",
    "surrogate \xed\xa0\x80 half",
    "overlong \xc0\xaf slash",
    "\xf4\x90\x80\x80 past the last code point",
};

TEST(OaiRequestWriting, TheDirectWriterWritesWhatTheLibraryWritesFromATree) {
  std::vector<OaiRequest> requests;
  // The default request covers the case where no optional member is set.
  requests.emplace_back();
  // One text goes into each kind of place a string can have: model, role, content, ids, names,
  // descriptions, and both keys and values of a schema. A place that skipped the escaping or the
  // replacement of bad bytes would then differ from the library.
  for (const auto& text : kAwkwardTexts) {
    OaiRequest request;
    request.model = text;
    OaiMessage system{.role = "system", .content = OaiMessageContent(text)};
    OaiMessage user{.role = "user"};
    user.content = OaiMessageContent(std::vector<OaiContentPart>{
        OaiTextPart{text}, OaiImagePart{{"data:image/png;base64," + text}}, OaiTextPart{""}});
    OaiMessage assistant{.role = "assistant"};
    assistant.tool_calls = std::vector<OaiToolCall>{{text, "function", {text, "{\"a\":1}"}}};
    assistant.reasoning_content = text;
    OaiMessage tool{.role = "tool", .content = OaiMessageContent(text)};
    tool.tool_call_id = text;
    // An empty list of parts is still content and must come out as an empty array, unlike the last
    // message below, which has no content at all.
    OaiMessage empty_parts{.role = "user",
                           .content = OaiMessageContent(std::vector<OaiContentPart>{})};
    request.messages = {system, user, assistant, tool, empty_parts, OaiMessage{.role = text}};
    request.max_tokens = 4096;
    // Zero is a set value and must be written, next to a max_tokens that is also set.
    request.max_completion_tokens = 0;
    request.temperature = 0.1f;
    request.tools.push_back(OaiTool{"function", {text, text, nlohmann::json::object()}});
    // The parameters are a plain nlohmann::json, whose keys are sorted, inside a request whose
    // keys have a fixed order; the direct writer has to keep both. The numbers cover a negative
    // zero, a large exponent, the largest unsigned 64-bit value and a negative integer, which the
    // library prints in different ways.
    request.tools.push_back(OaiTool{
        "function",
        {"web_fetch", "Fetch",
         nlohmann::json{{"type", "object"},
                        {"properties", {{text, {{"type", "string"}, {"description", text}}}}},
                        {"required", nlohmann::json::array({text})},
                        {"minimum", -0.0},
                        {"maximum", 1e300},
                        {"count", 18446744073709551615u},
                        {"offset", -42},
                        {"ratio", 0.1},
                        {"nested", {{"list", {1, 2.5, nullptr, true, false, "x"}}}}}}});
    request.tool_choice = nlohmann::json{{"type", "function"}, {"function", {{"name", text}}}};
    request.stream = true;
    request.stream_options = nlohmann::json{{"include_usage", true}};
    request.thinking = nlohmann::json{{"type", "enabled"}, {"budget_tokens", 1024}};
    request.logprobs = true;
    request.top_logprobs = 255;
    requests.push_back(std::move(request));
  }
  // Here the tool choice is a bare string instead of an object, the temperature is infinite and so
  // has no JSON number, and top_logprobs is a set zero.
  OaiRequest choice_text;
  choice_text.tool_choice = nlohmann::json("auto");
  choice_text.temperature = std::numeric_limits<float>::infinity();
  choice_text.top_logprobs = 0;
  requests.push_back(choice_text);
  // Whole, short, tiny, huge and signed temperatures, in their shortest forms.
  for (const float temperature : {1.0f, 0.7f, 0.0f, -0.0f, 1e-7f, 3.4e38f, -1.5f}) {
    OaiRequest sampled;
    sampled.temperature = temperature;
    requests.push_back(sampled);
  }
  // The index in a failure message names the request: 0 is the default one, 1 to 11 the awkward
  // texts in their order, 12 the bare tool choice and 13 to 19 the temperatures.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(write_oai_request(requests[i]), written_by_the_library(requests[i])) << i;
  }
}

TEST(OaiRequestWriting, LongSystemPromptsOfSuccessiveCallsAreTheLibrarysText) {
  // The system prompts of successive calls on one thread, changing as a turn's do: the same
  // again, the date line in the middle, the memory sections at the end, cut short, with bad
  // bytes, a later system message of its own, a short prompt between.
  std::string sections;
  // Whole sections are added until the size reaches 12'000, which ends at 12'012 bytes. Quotes,
  // backslashes and line ends make the escaped text longer than the raw one, so an offset in one
  // is not an offset in the other.
  for (int i = 0; sections.size() < 12'000; ++i) {
    sections += "## Section " + std::to_string(i) + "\n- \"quoted\" \\ caf\xc3\xa9 \xe6\x97\xa5\n";
  }
  // The date follows the first 6'000 bytes and the memory comes last. A new date therefore leaves
  // only that start in common with the previous prompt, while a new memory leaves everything
  // before it in common.
  auto prompt = [&](std::string_view date, std::string_view memory) {
    return sections.substr(0, 6'000) + "\nToday is " + std::string(date) + "\n" +
           sections.substr(6'000) + "\n## Memory\n" + std::string(memory);
  };
  // The order matters, since each call is written after the one above it on the same thread. The
  // second member of a pair is a later system message; an empty one means that the request has
  // none.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {prompt("12:31", "- ping \xf0\x9f\x98\x80"), ""},
      {prompt("12:31", "- ping \xf0\x9f\x98\x80"), ""},
      {prompt("12:31", "- ping\n- pong \"2\""), ""},
      {prompt("12:32", "- ping\n- pong \"2\""), ""},
      {prompt("12:32", "- ping\n- pong \"2\"").substr(0, 9'000), ""},
      {prompt("12:32", "bad \xff byte"), ""},
      {prompt("12:32", "- ping\n- pong \"2\""), prompt("12:33", "a redirect")},
      {"short prompt", ""},
      {prompt("12:33", "- ping"), ""},
  };
  // The text of each call's request sent from its pieces, kept while the next call is written.
  const auto joined = [](const OaiRequestPieces& pieces) {
    // Without a separate piece the text is already whole. Otherwise the piece belongs at the byte
    // offset piece_at, between the two halves of the text.
    if (!pieces.piece) return pieces.text;
    return pieces.text.substr(0, pieces.piece_at) + *pieces.piece +
           pieces.text.substr(pieces.piece_at);
  };
  // Holds the pieces of the call before with the text they must give, so that they can be read
  // again after the next call has been written.
  std::optional<std::pair<OaiRequestPieces, std::string>> previous;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    OaiRequest request;
    request.model = "gpt-4o-mini";
    request.messages.push_back({.role = "system", .content = OaiMessageContent(calls[i].first)});
    request.messages.push_back({.role = "user", .content = OaiMessageContent("ping")});
    if (!calls[i].second.empty()) {
      request.messages.push_back({.role = "system", .content = OaiMessageContent(calls[i].second)});
    }
    // Taken while the request still holds its prompt, so the lent and the split forms below are
    // compared with the text of the held one.
    const std::string held = written_by_the_library(request);
    EXPECT_EQ(write_oai_request(request), held) << "call " << i;
    // The prompt lent instead of held is the same text in the same place.
    request.messages.front() =
        OaiMessage{.role = "system", .lent_text = calls[i].first, .lent_like_before = true};
    EXPECT_EQ(write_oai_request(request), held) << "call " << i << " (lent)";
    // The library's path must read a lent text too, or it could not serve as the reference for
    // lent requests.
    EXPECT_EQ(written_by_the_library(request), held) << "call " << i << " (lent)";
    // Its escaped prompt apart, held over the next call's.
    OaiRequestPieces pieces = write_oai_request_pieces(request);
    // The short prompt must come as a piece of its own as well. The check does not stop the test,
    // because the joining below also copes with a null piece.
    EXPECT_NE(pieces.piece, nullptr) << "call " << i;
    EXPECT_EQ(joined(pieces), held) << "call " << i << " (pieces)";
    // By now later requests have been written, so this fails if writing them reused or changed the
    // piece still held from the call before. The first call has nothing to look back at.
    if (previous) {
      EXPECT_EQ(joined(previous->first), previous->second) << "call " << i - 1;
    }
    // This moves the pieces away, so it has to follow the checks that read them.
    previous.emplace(std::move(pieces), held);
  }
}

// Every message's text lent instead of held, on its own or written like the one before (the
// prompt's way), with awkward texts, texts sharing the previous one's start and the same text
// twice: the request is the one of held texts.
TEST(OaiRequestWriting, LentTextsAreWrittenAsHeldOnes) {
  std::vector<std::string> texts = kAwkwardTexts;
  const std::string long_text(5'000, 'x');
  // These four share a start of at least 4'000 bytes: two with different ends, then a shorter text
  // that is wholly the start of the one before, then the same text again.
  texts.push_back(long_text + " \"end\"");
  texts.push_back(long_text + " caf\xc3\xa9");
  texts.push_back(long_text.substr(0, 4'000));
  texts.push_back(long_text.substr(0, 4'000));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    // For the first text this wraps round to the last one, so the empty text is paired with 4'000
    // letters.
    const std::string& before = texts[i == 0 ? texts.size() - 1 : i - 1];
    OaiRequest held;
    held.model = "m";
    // Four messages carry the text itself and a fifth the previous text, so a neighbour's text is
    // both equal and different within one request.
    for (const char* role : {"system", "user", "assistant", "system"}) {
      held.messages.push_back({.role = role, .content = OaiMessageContent(text)});
    }
    held.messages.push_back({.role = "user", .content = OaiMessageContent(before)});
    const std::string expected = written_by_the_library(held);
    ASSERT_EQ(write_oai_request(held), expected) << i;
    // Lent one by one, then all together; the first and the last also like the one before.
    for (std::size_t lent = 0; lent <= held.messages.size(); ++lent) {
      for (const bool like_before : {false, true}) {
        OaiRequest request = held;
        for (std::size_t m = 0; m < request.messages.size(); ++m) {
          // When lent equals the size the first condition is false, so no message is skipped.
          if (lent < request.messages.size() && m != lent) continue;
          OaiMessage& message = request.messages[m];
          // Only the last message was built from the previous text, and the lent text has to match
          // what it replaces.
          const std::string& own = m + 1 == request.messages.size() ? before : text;
          // The whole message is replaced, which drops its held content; the role is copied into
          // the new value before the assignment. Only the first and last messages can get the
          // flag, so for lent values 1 to 3 both rounds of the inner loop write the same request.
          message = OaiMessage{
              .role = message.role,
              .lent_text = own,
              .lent_like_before = like_before && (m == 0 || m + 1 == request.messages.size())};
        }
        EXPECT_EQ(write_oai_request(request), expected)
            << i << " lent " << lent << " like before " << like_before;
        EXPECT_EQ(written_by_the_library(request), expected) << i << " lent " << lent;
      }
    }
  }
}

TEST(WireJson, CompactTextIsTheLibrarysTextForEveryKindOfValue) {
  // The integer 0 and the double 0.0 are separate values, because the library prints them
  // differently. NaN becomes null, and a binary value is written as an object with its bytes and
  // subtype.
  std::vector<nlohmann::ordered_json> values = {nullptr,
                                                true,
                                                false,
                                                0,
                                                -1,
                                                18446744073709551615u,
                                                0.0,
                                                -0.0,
                                                1.5,
                                                1e-300,
                                                std::numeric_limits<double>::quiet_NaN(),
                                                nlohmann::ordered_json::object(),
                                                nlohmann::ordered_json::array(),
                                                nlohmann::ordered_json::binary({1, 2, 3})};
  for (const auto& text : kAwkwardTexts) {
    values.emplace_back(text);
    // The text serves as key and as value, at the top and nested. Key b is inserted before a, so
    // insertion order and sorted order give different texts and the two checks below are not the
    // same one twice.
    values.push_back({{text, text}, {"b", {text, 1, {{"c", text}}}}, {"a", nullptr}});
  }
  for (const auto& value : values) {
    const auto expected =
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    EXPECT_EQ(compact_json(value), expected);
    // The same value with its keys in sorted order.
    const nlohmann::json sorted = value;
    EXPECT_EQ(compact_json(sorted),
              sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace velmiros::runtime
