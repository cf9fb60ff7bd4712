// The history a turn sends after an earlier turn ended on tool results (stopped, or its
// follow-up call failed): the repair folds the user's new message into the results' message,
// and every driver still sends the user's text, as the user's, after the results.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/runtime/compaction/session_repair.hpp"
#include "velmiros/runtime/drivers/anthropic.hpp"
#include "velmiros/runtime/drivers/anthropic_wire.hpp"
#include "velmiros/runtime/drivers/gemini.hpp"
#include "velmiros/runtime/drivers/gemini_wire.hpp"
#include "velmiros/runtime/drivers/openai.hpp"
#include "velmiros/runtime/drivers/openai_wire.hpp"
#include "velmiros/runtime/drivers/vertex.hpp"
#include "velmiros/runtime/drivers/vertex_wire.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;
using types::ContentBlock;
using types::Message;
using types::Role;
using Blocks = std::vector<ContentBlock>;

constexpr std::string_view kFollowUp = "And what about Tuesday?";

// The stored history of the stopped turn, then the new message, as the turn repairs it. With
// `lost_result` the earlier turn was cut off before the result was stored.
CompletionRequest follow_up_request(bool lost_result) {
  std::vector<Message> history = {
      {.role = Role::user, .content = std::string("Look up Monday.")},
      {.role = Role::assistant,
       .content = Blocks{{ContentBlock::ToolUse{"call_1", "web_search", json{{"q", "Monday"}}}}}}};
  if (!lost_result) {
    history.push_back(
        {.role = Role::user,
         .content = Blocks{{ContentBlock::ToolResult{"call_1", "web_search", "sunny", false}}}});
  }
  history.push_back({.role = Role::user, .content = std::string(kFollowUp)});
  CompletionRequest request;
  request.model = "m";
  request.max_tokens = 100;
  request.system = "You help.";
  request.messages = repair_message_history(history).messages;
  return request;
}

TEST(FollowUpAfterToolResults, EveryDriverSendsTheUsersTextAfterTheResults) {
  for (const bool lost_result : {false, true}) {
    SCOPED_TRACE(lost_result ? "result lost" : "result stored");
    const auto request = follow_up_request(lost_result);

    // OpenAI-compatible: the tool message, then the user's own message, last.
    const OpenAiDriver openai("k", "http://127.0.0.1:1/v1", {}, nullptr, false);
    const json oai = json::parse(write_oai_request(openai.build_oai_request(request)));
    const json& messages = oai["messages"];
    ASSERT_GE(messages.size(), 2u) << oai.dump();
    EXPECT_EQ(messages[messages.size() - 2]["role"], "tool") << oai.dump();
    EXPECT_EQ(messages.back(), json({{"role", "user"}, {"content", kFollowUp}})) << oai.dump();

    // Anthropic: one user message, the result first and the user's text after it.
    const json anthropic = json::parse(write_api_request(build_api_request(request, false)));
    const json& last = anthropic["messages"].back();
    EXPECT_EQ(last["role"], "user") << anthropic.dump();
    ASSERT_EQ(last["content"].size(), 2u) << anthropic.dump();
    EXPECT_EQ(last["content"][0]["type"], "tool_result") << anthropic.dump();
    EXPECT_EQ(last["content"][1]["type"], "text") << anthropic.dump();
    EXPECT_EQ(last["content"][1]["text"], kFollowUp) << anthropic.dump();

    // Gemini and Vertex AI: the user's turn holds the function response, then the text.
    const json gemini = json::parse(write_gemini_request(build_gemini_request(request)));
    const json vertex = json::parse(write_vertex_request(build_vertex_body(request)));
    for (const json* body : {&gemini, &vertex}) {
      const json& turn = (*body)["contents"].back();
      EXPECT_EQ(turn["role"], "user") << body->dump();
      ASSERT_EQ(turn["parts"].size(), 2u) << body->dump();
      EXPECT_TRUE(turn["parts"][0].contains("functionResponse")) << body->dump();
      EXPECT_EQ(turn["parts"][1]["text"], kFollowUp) << body->dump();
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime
