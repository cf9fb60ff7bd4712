// The native inference driver, built by driver creation for the veskcode stack and run against
// the fake server on loopback: the request it renders from a completion request, the answer
// it makes of the server's reply, and streaming.
#include "velmiros/runtime/drivers/native_infer_driver.hpp"

#include <gtest/gtest.h>

#include <map>

#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/test_support/fake_infer_server.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeInferServer;
using test_support::InferReply;
using CB = types::ContentBlock;

// Checks the driver on two levels: first the rendering of a completion request into an inference
// request, then whole calls over HTTP against a fake server. In the second test, replies are
// queued before the calls that consume them and the recorded requests are examined at the end by
// position, so the order of the calls matters. The lookup built here takes the place of the
// process environment: it owns its map, and a name that is not in the map gives nullopt, which
// differs from a name set to blanks.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

types::Message message(types::Role role, std::vector<CB> blocks) {
  types::Message out;
  out.role = role;
  out.content = std::move(blocks);
  return out;
}

TEST(NativeInferRendering, MessagesToolsAndPolicy) {
  CompletionRequest request;
  request.model = "veskcode/large";
  request.system = "";
  request.messages.push_back(
      message(types::Role::user,
              {CB{CB::Text{"hi", std::nullopt}},
               CB{CB::ToolUse{"t1", "web_search", nlohmann::json{{"q", "a b"}}, std::nullopt}}}));
  request.messages.push_back(message(types::Role::assistant, {CB{CB::Image{"image/png", "AAAA"}}}));
  // The empty text block still counts as a part: joined to the tool result with a newline it gives
  // "\nfound", with no trace of the tool's name.
  request.messages.push_back(message(
      types::Role::assistant,
      {CB{CB::Text{"", std::nullopt}}, CB{CB::ToolResult{"t1", "web_search", "found", false}}}));
  types::ToolDefinition tool;
  tool.name = "web_search";
  tool.description = "not sent";
  tool.input_schema = nlohmann::json{{"type", "object"}};
  request.tools = ToolList::Definitions{tool};

  const InferRequest rendered = infer_request_for_completion(request, empty_env());
  // Three messages go in and two come out, because the one that holds only an image is dropped.
  // The assertion stops the test before the indexing below.
  ASSERT_EQ(rendered.messages.size(), 2u);
  EXPECT_EQ(rendered.messages[0].role, "user");
  EXPECT_EQ(rendered.messages[0].content, "hi\n[tool_use web_search] {\"q\":\"a b\"}");
  EXPECT_EQ(rendered.messages[1].content, "\nfound");
  EXPECT_EQ(rendered.model.hint, "veskcode/large");
  ASSERT_EQ(rendered.constraints.tool_contracts.size(), 1u);
  EXPECT_EQ(rendered.constraints.tool_contracts[0].input_schema->dump(), R"({"type":"object"})");
  EXPECT_EQ(rendered.policy.max_repair_attempts, 0u);
  EXPECT_TRUE(rendered.policy.suppress_tools_for_turn.has_value());
  ASSERT_TRUE(rendered.tool_patch_profiles);
  EXPECT_EQ(rendered.tool_patch_profiles->size(), 13u);
  EXPECT_FALSE(rendered.session);

  // Without a user message the small-talk verdict is left out; an image alone sends nothing.
  CompletionRequest assistant_only;
  assistant_only.messages.push_back(
      message(types::Role::assistant, {CB{CB::Image{"image/png", "AAAA"}}}));
  const InferRequest none = infer_request_for_completion(assistant_only, empty_env());
  EXPECT_TRUE(none.messages.empty());
  EXPECT_FALSE(none.policy.suppress_tools_for_turn);
  // Two renderings of the same request get different ids, so the id is made per call and can't be
  // compared with a fixed value.
  EXPECT_NE(none.request_id, infer_request_for_completion(assistant_only, empty_env()).request_id);
}

TEST(NativeInferDriverTest, CreatedForTheStackAnswersAndStreamsAgainstTheServer) {
  FakeInferServer server;
  DriverConfig config;
  config.provider = "veskcode";
  config.model = "veskcode";
  // Both key variables hold only blanks, which must count as no key: the first recorded request is
  // checked below for an empty Authorization header.
  auto driver = create_driver(
      config, env_of({{"VELMIR_NATIVE_INFER_URL", server.base_url() + "/velmir/v1/infer"},
                      {"VELMIR_NATIVE_INFER_API_KEY", "   "},
                      {"VELMIR_API_KEY", "  "}}));
  ASSERT_TRUE(driver) << driver.error().text();

  CompletionRequest request;
  request.model = "veskcode";
  request.system = "be brief";
  request.messages.push_back(message(types::Role::user, {CB{CB::Text{"hi", std::nullopt}}}));

  InferReply answer = InferReply::answer("", 0, 0);
  // Replaces the body with one built without passing usage figures. This reply is queued last,
  // where the driver must report zero output tokens and no charge.
  answer.body = InferReply::answer_value("").dump();
  auto value = InferReply::answer_value("four", 7, 2, 0.5);
  // The outer braces make an array that holds one object. The call is added to show that complete
  // leaves it out: tool_calls stays empty and the stop reason is EndTurn.
  value["output"]["tool_calls"] = {{{"name", "web_search"}, {"args", nlohmann::json::object()}}};
  InferReply with_calls;
  with_calls.body = value.dump();
  server.enqueue(with_calls);
  auto completed = (*driver)->complete(request);
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(completion_text(*completed), "four");
  EXPECT_TRUE(completed->tool_calls.empty());
  EXPECT_EQ(completed->stop_reason, StopReason::EndTurn);
  EXPECT_EQ(completed->usage.input_tokens, 7u);
  EXPECT_EQ(completed->provider_charged_usd, 0.5);

  // Nothing is received until stream has returned, so the channel must hold all the events of the
  // reply; here there are three.
  auto channel = StreamChannel::make(16);
  server.enqueue(
      InferReply::stream({nlohmann::ordered_json{{"stream", true}, {"phase", "planning"}},
                          nlohmann::ordered_json{{"stream", true}, {"delta", "fo"}},
                          nlohmann::ordered_json{{"stream", true}, {"delta", "ur"}}},
                         InferReply::answer_value("four")));
  auto streamed = (*driver)->stream(request, channel.sender);
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_EQ(completion_text(*streamed), "four");
  std::vector<std::string> kinds;
  // Drains what is queued and ends at the first empty receive. Only phase changes and text are
  // recorded, so an event of another kind would go unnoticed.
  while (auto event = channel.receiver.try_recv()) {
    if (std::holds_alternative<stream_events::PhaseChange>(*event)) kinds.push_back("phase");
    if (auto* text = std::get_if<stream_events::TextDelta>(&*event)) kinds.push_back(text->text);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"phase", "fo", "ur"}));

  server.enqueue(answer);
  auto empty = (*driver)->complete(request);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->content.size(), 1u);
  EXPECT_EQ(completion_text(*empty), "");
  EXPECT_EQ(empty->usage.output_tokens, 0u);
  EXPECT_FALSE(empty->provider_charged_usd);

  const auto requests = server.requests();
  // One request per driver call, in the order complete, stream, complete.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "");
  EXPECT_EQ(requests[1].target, "/velmir/v1/infer/stream");
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0], (nlohmann::json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_TRUE(body["session"].is_null());
  EXPECT_FALSE(body.contains("tool_surface"));
}

}  // namespace
}  // namespace velmiros::runtime
