// The OpenAI-compatible records and endpoints: reading the request, the answers' JSON forms,
// the stream's chunk numbering, and the routes on a booted kernel with the fake provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/openai/chat_completions.hpp"
#include "velmiros/api/openai/oai_records.hpp"
#include "velmiros/test_support/child_process.hpp"

namespace velmiros::api {
namespace {

using nlohmann::json;
using namespace openai;
using namespace std::chrono_literals;

// Fixes the content type to JSON so that the cases below vary only the body. The check on the
// content type itself calls read_chat_completion_request directly.
std::expected<ChatCompletionRequest, types::JsonBodyRejection> read(std::string_view body) {
  return read_chat_completion_request("application/json", body);
}

// Each element goes through the JSON parser and then read_oai_content_part, and the outcome is
// flattened into one string, so that accepted and refused forms share a table and error texts are
// compared whole.
TEST(OaiRequestTest, ContentPartsByNameNumberOrPosition) {
  struct Case {
    std::string_view element;
    std::string_view expected;  // "text:<text>", "image:<url>" or the error
  };
  // The tag may be a name, an index (0 for text, 1 for image_url) or the first item of an array,
  // and it may follow the other fields. Repeats count only for fields the chosen variant has: two
  // "text" fields pass in an image part but not in a text part. Array lengths in errors leave out
  // the tag, so ["text"] has length 0 and ["text","a","b"] has length 2.
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", "text:hi"},
      {R"({"text":"hi","type":0})", "text:hi"},
      {R"({"type":1,"image_url":{"url":"u"}})", "image:u"},
      {R"({"type":"image_url","text":"a","text":"b","image_url":["u"]})", "image:u"},
      {R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"Text"})", "unknown variant `Text`, expected `text` or `image_url`"},
      {R"({"text":"hi"})", "missing field `type`"},
      {R"({"type":"text","type":"text","text":"a"})", "duplicate field `type`"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"type":"image_url"})", "missing field `image_url`"},
      {R"({"type":"image_url","image_url":{}})", "missing field `url`"},
      {R"(["text","hi"])", "text:hi"},
      {R"([1,{"url":"u"}])", "image:u"},
      {R"([])", "missing field `type`"},
      {R"(["text"])",
       "invalid length 0, expected struct variant OaiContentPart::Text with 1 element"},
      {R"(["image_url"])",
       "invalid length 0, expected struct variant OaiContentPart::ImageUrl with 1 element"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"("hi")", "invalid type: string \"hi\", expected internally tagged enum OaiContentPart"},
  };
  for (const auto& c : cases) {
    // The element must be well-formed JSON, so any error compared below comes from the reader and
    // not from the parser.
    auto element = document::parse_json(c.element);
    ASSERT_TRUE(element) << c.element;
    auto part = read_oai_content_part(*element);
    std::string got;
    if (!part) {
      got = part.error().message;
    } else if (auto* text = std::get_if<OaiContentPart::Text>(&part->value)) {
      got = "text:" + text->text;
    } else {
      got = "image:" + std::get<OaiContentPart::ImageUrl>(part->value).image_url.url;
    }
    EXPECT_EQ(got, c.expected) << c.element;
  }
  // The request's content list takes the same forms.
  auto numbered = read(R"({"model":"a","messages":[{"role":"user","content":[[0,"hi"]]}]})");
  ASSERT_TRUE(numbered) << numbered.error().text;
}

TEST(OaiRequestTest, ReadsTheWireFormsAndRefusesWhatDoesNotFit) {
  // Unknown fields such as top_p and user are ignored. An absent stream reads as false, while
  // absent max_tokens and temperature stay empty, so a caller can tell "not given" from a value.
  auto minimal = read(R"({"model":"a","messages":[],"top_p":1,"user":"x"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->stream);
  EXPECT_FALSE(minimal->max_tokens || minimal->temperature);

  // A null max_tokens is accepted like an absent one, unlike a null stream, which is refused
  // further down. The integer 2 is a valid temperature and reads as 2.0f.
  auto full =
      read(R"({"model":"a","messages":[{"role":"user","content":[{"type":"text","text":"hi"},
    {"type":"image_url","image_url":{"url":"data:image/png;base64,AAA","detail":"low"}}]},
    {"role":"system"},{"role":"assistant","content":null}],"stream":true,"max_tokens":null,
    "temperature":2})");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_TRUE(full->stream);
  EXPECT_EQ(full->temperature, 2.0f);
  ASSERT_EQ(full->messages.size(), 3u);
  // A message without content and one with null content end in the same state, monostate, so later
  // code has one "nothing here" case to handle.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(full->messages[1].content));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(full->messages[2].content));

  // Records may also come as arrays read by position, nested ones included: the message
  // ["user","hello"] is role then content, and ["system"] may stop before its content.
  auto arrays = read(R"(["a",[["user","hello"],["system"]],false,null,null])");
  ASSERT_TRUE(arrays) << arrays.error().text;
  EXPECT_EQ(std::get<std::string>(arrays->messages[0].content), "hello");

  struct Refused {
    const char* body;
    std::uint16_t status;
    const char* text;
  };
  // JSON that parses but does not fit gives 422, and JSON cut short gives 400. Content is tried
  // against several shapes, so a fault inside one part shows only as "did not match any variant":
  // a text part without its text does not report the missing field here, though
  // read_oai_content_part does. One bad part among good ones refuses the whole request.
  for (const auto& c : std::vector<Refused>{
           {R"({"model":"a","messages":[],"stream":null})", 422, "stream: invalid type"},
           {R"({"model":"a","model":"b","messages":[]})", 422, "duplicate field `model`"},
           {R"({"model":"a","messages":[{"content":"x"}]})", 422, "missing field `role`"},
           {R"({"model":"a","messages":[{"role":"user","content":5}]})", 422,
            "messages[0].content: data did not match any variant of untagged enum OaiContent"},
           {R"({"model":"a","messages":[{"role":"user","content":{}}]})", 422,
            "untagged enum OaiContent"},
           {R"({"model":"a","messages":[{"role":"user","content":[{"type":"text","text":"a"},
              {"type":"input_audio"}]}]})",
            422, "untagged enum OaiContent"},
           {R"({"model":"a","messages":[{"role":"user","content":[{"type":"text"}]}]})", 422,
            "untagged enum OaiContent"},
           {R"({"messages":[]})", 422, "missing field `model`"},
           // Beyond the single-precision range: refused, never read as infinity.
           {R"({"model":"a","messages":[],"temperature":1e39})", 422,
            "temperature: invalid value: floating point "
            "`1000000000000000000000000000000000000000.0`, "
            "expected f32"},
           {R"({"model":"a","messages":[],"temperature":"2"})", 422,
            "temperature: invalid type: string \"2\", expected f32"},
           {R"({"model":)", 400, "Failed to parse the request body as JSON"},
       }) {
    auto r = read(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    // Only a fragment is looked for, since the full text may carry more around it, such as the
    // path to the field.
    EXPECT_NE(r.error().text.find(c.text), std::string::npos) << r.error().text;
  }
  // The body is valid, so the 415 comes from the content type alone.
  auto no_type = read_chat_completion_request("text/plain", R"({"model":"a","messages":[]})");
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().status, 415);
}

TEST(OaiRecordsTest, ConvertsMessagesAndJoinsTheirText) {
  auto text_part = [](std::string t) { return OaiContentPart{OaiContentPart::Text{std::move(t)}}; };
  auto image = [](std::string url) {
    return OaiContentPart{OaiContentPart::ImageUrl{OaiImageUrlRef{std::move(url)}}};
  };
  // The role "tool" becomes user. Texts are joined with no separator across the image between
  // them, "a" and "b" giving "ab", while the blocks keep their order, which puts the image at
  // index 1.
  auto mixed = convert_oai_message(
      {"tool", std::vector<OaiContentPart>{text_part("a"), image("data:image/png;base64,QUJD"),
                                           text_part("b")}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->role, types::Role::user);
  EXPECT_EQ(message_content_text(mixed->content), "ab");
  const auto& blocks = std::get<std::vector<types::ContentBlock>>(mixed->content);
  // The data URL is split at its markers: "data:image/png;base64,QUJD" gives the media type
  // "image/png" and the data "QUJD", which stays in base64.
  const auto& img = std::get<types::ContentBlock::Image>(blocks[1].value);
  EXPECT_EQ(img.media_type, "image/png");
  EXPECT_EQ(img.data, "QUJD");

  // A message left with no usable block converts to nothing rather than to an empty message. An
  // image given by a web address is not convertible, so a message holding just that one is
  // dropped, as are an empty list and absent content.
  EXPECT_FALSE(
      convert_oai_message({"user", std::vector<OaiContentPart>{image("https://x/y.png")}}));
  EXPECT_FALSE(convert_oai_message({"user", std::vector<OaiContentPart>{}}));
  EXPECT_FALSE(convert_oai_message({"user", OaiContent{}}));
  // Without the comma there is no data section to take, so the part is refused.
  EXPECT_FALSE(convert_content_part(image("data:image/png;base64")));
  // Role names are matched with their case: "System" is not recognised as the system role and
  // becomes user.
  EXPECT_EQ(convert_oai_message({"System", std::string("x")})->role, types::Role::user);
  EXPECT_EQ(convert_oai_message({"assistant", std::string("x")})->role, types::Role::assistant);
}

// The results are compared as strings, not as parsed JSON, so a changed key order fails here.
// Whole answers, lists and errors have sorted keys; chunks keep the order id, object, created,
// model, choices.
TEST(OaiRecordsTest, WritesAnswersChunksListsAndErrorsInTheirKeyOrders) {
  // The usage numbers are prompt, completion and total tokens, in that order: 10 + 5 = 15.
  ChatCompletionResponse answer{"chatcmpl-x", 7, "scribe", "hi", {10, 5, 15}};
  EXPECT_EQ(
      chat_completion_json(answer),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],)"
      R"("created":7,"id":"chatcmpl-x","model":"scribe","object":"chat.completion",)"
      R"("usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})");
  // Bytes that are not UTF-8 in a reply are sent as U+FFFD; the answer is still written.
  ChatCompletionResponse raw{"chatcmpl-y", 1, "scribe", "a\xff", {}};
  EXPECT_NE(chat_completion_json(raw).find("\"content\":\"a\xef\xbf\xbd\""), std::string::npos);
  ChatCompletionDelta text;
  text.content = "Hel";
  // Unset delta fields are left out, but finish_reason is written as null until the last chunk, so
  // its key is present in both chunk forms.
  EXPECT_EQ(chunk_json("id1", 7, "scribe", text, std::nullopt),
            R"({"id":"id1","object":"chat.completion.chunk","created":7,"model":"scribe",)"
            R"("choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})");
  EXPECT_EQ(chunk_json("id1", 7, "scribe", {}, "stop"),
            R"({"id":"id1","object":"chat.completion.chunk","created":7,"model":"scribe",)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  // The index and the function object are written even when nothing else is set; id, type, name
  // and arguments appear only when they have a value.
  EXPECT_EQ(serialize_tool_call_delta({3, std::nullopt, std::nullopt, {}}),
            R"({"index":3,"function":{}})");
  EXPECT_EQ(serialize_tool_call_delta({0, "call_1", "function", {"f", std::nullopt}}),
            R"({"index":0,"id":"call_1","type":"function","function":{"name":"f"}})");
  EXPECT_EQ(serialize_chunk_choice({1, {}, "tool_calls"}),
            R"({"index":1,"delta":{},"finish_reason":"tool_calls"})");
  EXPECT_EQ(model_list_json({}), R"({"data":[],"object":"list"})");
  EXPECT_EQ(oai_error_json("No user message found in request", "invalid_request_error",
                           "missing_message"),
            R"({"error":{"code":"missing_message","message":"No user message found in request",)"
            R"("type":"invalid_request_error"}})");
}

// One chunker carries the numbering across events, so the order of the steps matters. Starts c1,
// c2 and c3 get 0, 1 and 2, and after the model call ends with ToolUse, c4 gets 0 again.
TEST(OaiStreamTest, NumbersToolCallsPerModelCall) {
  namespace ev = runtime::stream_events;
  CompletionChunker chunker;
  // For events that must give exactly one tool call. Events expected to give no delta are passed
  // to delta_for directly.
  auto call_of = [&](runtime::StreamEvent event) {
    auto delta = chunker.delta_for(event);
    EXPECT_TRUE(delta && delta->tool_calls && delta->tool_calls->size() == 1);
    return delta->tool_calls->front();
  };
  // An argument piece without a start falls back to index 0 and uses up no number, so the first
  // real start is still 0.
  EXPECT_EQ(call_of(ev::ToolInputDelta{"{"}).index, 0u);  // before any start
  auto first = call_of(ev::ToolUseStart{"c1", "file_read"});
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.type, "function");
  // A start carries empty arguments rather than none, which gives a client a string to append the
  // later pieces to.
  EXPECT_EQ(first.function.arguments, "");
  EXPECT_EQ(call_of(ev::ToolUseStart{"c2", "shell_exec"}).index, 1u);
  auto args = call_of(ev::ToolInputDelta{"{\"a\":1}"});
  EXPECT_EQ(args.index, 1u);
  // Later pieces carry just the index and the arguments, so the index is the client's only link to
  // the call's id and name.
  EXPECT_FALSE(args.id || args.type || args.function.name);
  // Stopping at the token limit gives no delta and does not restart the numbering: the next start
  // is 2, not 0.
  EXPECT_FALSE(chunker.delta_for(ev::ContentComplete{runtime::StopReason::MaxTokens, {}}));
  EXPECT_EQ(call_of(ev::ToolUseStart{"c3", "x"}).index, 2u);
  EXPECT_FALSE(chunker.delta_for(ev::ContentComplete{runtime::StopReason::ToolUse, {}}));
  EXPECT_EQ(call_of(ev::ToolUseStart{"c4", "x"}).index, 0u);
  // Thinking is not passed on to the client, whereas an empty text piece still gives a delta whose
  // content is the empty string.
  EXPECT_FALSE(chunker.delta_for(ev::ThinkingDelta{"hmm"}));
  EXPECT_EQ(chunker.delta_for(ev::TextDelta{""})->content, "");
}

class OpenAiRoutesTest : public testing::BootedApiTest {
 protected:
  // Returns the raw HTTP reply, for streamed and plain completions alike, so each test reads the
  // body in the form it asked for.
  testing::HttpReply complete(const json& body) {
    return call("POST", "/v1/chat/completions", body.dump(), {"Content-Type: application/json"});
  }
};

TEST_F(OpenAiRoutesTest, ResolvesAgentsByPrefixIdAndNameAndRefusesTheRest) {
  boot();
  std::string upper = agent_;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = agent_;
  std::erase(simple, '-');
  for (const std::string& model : {std::string("marlquin:scribe"), std::string("scribe"), upper,
                                   simple, "{" + agent_ + "}", "urn:uuid:" + agent_}) {
    // Each accepted request runs a model call, so one reply is queued for each.
    provider_.enqueue(test_support::ScriptedReply::of_text("ok"));
    auto reply =
        complete({{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
    ASSERT_EQ(reply.status, 200) << model << ": " << reply.body;
    // Whatever form the request used, the answer names the agent by its plain name.
    EXPECT_EQ(json::parse(reply.body)["model"], "scribe") << model;
  }
  // Names keep their case although ids do not, and a prefix with no name after it matches no
  // agent. The empty message list would give 400 for a known agent, so the 404 shows that the
  // agent is looked up first.
  for (const std::string& model :
       {std::string("Scribe"), std::string(""), std::string("marlquin:")}) {
    auto reply = complete({{"model", model}, {"messages", json::array()}});
    EXPECT_EQ(reply.status, 404) << model;
    EXPECT_EQ(json::parse(reply.body)["error"]["message"],
              "No agent found for model '" + model + "'");
  }
  // A stream for no agent is a JSON error, not an event stream.
  auto unknown_stream =
      complete({{"model", "nobody"}, {"stream", true}, {"messages", json::array()}});
  EXPECT_EQ(unknown_stream.status, 404);
  // Three ways to have no user text: no messages, no user message, and a last user message whose
  // sole image cannot be converted ("data:a,b" has no base64 marker). In the third, the earlier
  // "first" is not used in its place.
  for (const json& messages :
       {json::array(), json::array({{{"role", "system"}, {"content", "x"}}}),
        json::array(
            {{{"role", "user"}, {"content", "first"}},
             {{"role", "user"},
              {"content", {{{"type", "image_url"}, {"image_url", {{"url", "data:a,b"}}}}}}}})}) {
    auto reply = complete({{"model", "scribe"}, {"messages", messages}});
    EXPECT_EQ(reply.status, 400) << messages.dump();
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], "missing_message");
  }
}

TEST_F(OpenAiRoutesTest, StreamsChunksEndingWithStopAndDoneAndListsModels) {
  boot();
  auto reply = test_support::ScriptedReply::of_text("two parts");
  // Small pieces make the text span several chunks: "two parts" has 9 bytes, so pieces of 4, 4 and
  // 1.
  reply.delta_bytes = 4;
  provider_.enqueue(reply);
  auto streamed = complete({{"model", "scribe"},
                            {"stream", true},
                            {"messages", {{{"role", "user"}, {"content", "go"}}}}});
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  std::vector<json> chunks;
  std::size_t at = 0;
  std::string last;
  while ((at = streamed.body.find("data: ", at)) != std::string::npos) {
    auto end = streamed.body.find("\n\n", at);
    // Skips the 6 characters of "data: " and stops before the blank line: with at = 0 and end =
    // 12, the 6 characters "[DONE]" remain.
    last = streamed.body.substr(at + 6, end - at - 6);
    // The end marker is not JSON, and parsing it would throw.
    if (last != "[DONE]") chunks.push_back(json::parse(last));
    at = end;
  }
  EXPECT_EQ(last, "[DONE]");
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front()["choices"][0]["delta"], (json{{"role", "assistant"}}));
  EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop");
  std::string text;
  // The opening role chunk and the closing chunk have no content, hence the empty default.
  for (const auto& c : chunks) text += c["choices"][0]["delta"].value("content", "");
  EXPECT_EQ(text, "two parts");

  auto models = json::parse(get("/v1/models").body);
  std::vector<std::string> ids;
  for (const auto& m : models["data"]) {
    ids.push_back(m["id"]);
    // One creation time is shared by the whole list.
    EXPECT_EQ(m["created"], models["data"][0]["created"]);
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), "marlquin:scribe"), ids.end());
}

// The data texts of a streamed completion's events, in order.
std::vector<std::string> event_data(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    auto end = body.find("\n\n", at);
    // An event whose closing blank line has not arrived is left out, so callers get whole events
    // only.
    if (end == std::string::npos) break;
    out.push_back(body.substr(at + 6, end - at - 6));
    at = end;
  }
  return out;
}

TEST_F(OpenAiRoutesTest, AStreamWhoseClientLeavesStillFinishesAndStoresTheTurn) {
  boot();
  auto slow = test_support::ScriptedReply::of_text(std::string(40, 'a') + " and the rest");
  slow.delta_bytes = 10;
  const std::size_t size =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, slow).size();
  // Cuts the provider's reply at each quarter of its size, so that it is still being sent when the
  // client leaves. A size of 400 gives cuts at 100, 200 and 300; a size of 403 gives one more at
  // 400.
  for (std::size_t at = size / 4; at < size; at += size / 4) slow.split_at.push_back(at);
  slow.pause_between_pieces = 200ms;
  provider_.enqueue(slow);
  const json body = {
      {"model", "scribe"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "go"}}}}};

  // The awaited text is exactly one delta, ten bytes as set by delta_bytes, so the client can
  // leave after the first piece of the answer.
  auto left = post_and_hang_up("/v1/chat/completions", body.dump(), "\"content\":\"aaaaaaaaaa\"");
  ASSERT_EQ(left.status, 200) << left.body;
  // Proves that the client left early; had it received the ending, the stored turn would show
  // nothing special.
  EXPECT_EQ(left.body.find("the rest"), std::string::npos);

  // The turn goes on after the client has gone, so the session can be read only once it has
  // settled.
  ASSERT_TRUE(turn_settled(agent_, 1));
  EXPECT_EQ(stored_session(agent_),
            (std::vector<std::string>{"User: go",
                                      "Assistant: " + std::string(40, 'a') + " and the rest"}));
}

TEST_F(OpenAiRoutesTest, AnAnswerWhoseClientLeavesStillFinishesAndStoresTheTurn) {
  boot();
  auto slow = test_support::ScriptedReply::of_text("the whole answer");
  // Five times the client's 300 ms timeout, so the client is gone well before the provider
  // answers.
  slow.delay = 1500ms;
  provider_.enqueue(slow);
  const json body = {{"model", "scribe"}, {"messages", {{{"role", "user"}, {"content", "go"}}}}};
  // The client gives up while the provider is still thinking.
  auto left = operator_http(testing::HttpCall{.method = "POST",
                                              .target = "/v1/chat/completions",
                                              .headers = {"Content-Type: application/json"},
                                              .body = body.dump(),
                                              .timeout_ms = 300});
  // Status 0 means that no HTTP answer arrived in time.
  EXPECT_EQ(left.status, 0) << left.body;

  ASSERT_TRUE(turn_settled(agent_, 1));
  EXPECT_EQ(stored_session(agent_),
            (std::vector<std::string>{"User: go", "Assistant: the whole answer"}));
}

// A turn that fails after the stream opened: the error takes the place of the "stop" chunk, so
// that no client takes the piece for a whole answer, and the end marker still comes.
TEST_F(OpenAiRoutesTest, AFailedStreamEndsWithTheErrorAndTheEndMarker) {
  boot();
  // The provider's stream breaks off after "Hal", with neither a finish reason nor an end marker,
  // which makes the turn fail when part of the text is already out.
  provider_.enqueue(test_support::ScriptedReply::of_raw(
      200, "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hal\"}}]}\n\n",
      "text/event-stream"));
  auto streamed = complete({{"model", "scribe"},
                            {"stream", true},
                            {"messages", {{{"role", "user"}, {"content", "go"}}}}});
  // The status was sent when the stream opened, so the failure can show only inside the events.
  ASSERT_EQ(streamed.status, 200);
  const auto data = event_data(streamed.body);
  // Also guards the access to the second-last event below.
  ASSERT_GE(data.size(), 3u) << streamed.body;
  EXPECT_EQ(data.back(), "[DONE]");
  EXPECT_EQ(
      json::parse(data[data.size() - 2]),
      json::parse(R"({"error":{"message":"Agent processing failed","type":"server_error"}})"));
  for (const auto& text : data)
    EXPECT_EQ(text.find("\"finish_reason\":\"stop\""), std::string::npos);
  // The user's message is kept, but the partial "Hal" is not stored as an answer.
  EXPECT_EQ(stored_session(agent_), (std::vector<std::string>{"User: go"}));
}

}  // namespace
}  // namespace velmiros::api
