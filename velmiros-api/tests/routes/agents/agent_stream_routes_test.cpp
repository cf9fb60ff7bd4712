// The streaming chat route over real HTTP against the fake provider: the events of a turn with
// a tool call in order and in their exact form, the refusals before the stream starts, a client
// that hangs up mid-turn (the turn still runs its tool and stores its answer), and a provider
// that cuts its stream (the turn fails with its cause).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ScriptedUsage;

struct SseEvent {
  std::string name;  // empty for a comment
  std::string data;
};

std::vector<SseEvent> events_of(const std::string& body) {
  std::vector<SseEvent> out;
  std::size_t at = 0;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string block = body.substr(at, end - at);
    at = end + 2;
    SseEvent event;
    std::size_t line_at = 0;
    while (line_at <= block.size()) {
      auto nl = std::min(block.find('\n', line_at), block.size());
      std::string line = block.substr(line_at, nl - line_at);
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = line.substr(6);
      line_at = nl + 1;
    }
    out.push_back(std::move(event));
  }
  return out;
}

class AgentStreamRoutesTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
  testing::HttpReply stream(const std::string& agent, const nlohmann::json& body) {
    return call("POST", "/api/agents/" + agent + "/message/stream", body.dump(),
                {"Content-Type: application/json"});
  }
};

TEST_F(AgentStreamRoutesTest, TurnWithToolCallStreamsItsEvents) {
  provider_.enqueue(ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"call_1", "file_write", {{"path", "note.txt"}, {"content", "hi"}}}},
      ScriptedUsage{7, 3}));
  auto text = ScriptedReply::of_text("All written.", ScriptedUsage{9, 4});
  text.delta_bytes = 4;
  provider_.enqueue(text);

  auto reply = stream(agent_, {{"message", "write a note"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_NE(reply.header("cache-control").find("no-cache"), std::string::npos);
  std::vector<std::string> names;
  std::string streamed;
  for (const auto& event : events_of(reply.body)) {
    if (event.name.empty() || event.name == "phase") continue;
    names.push_back(event.name);
    if (event.name == "chunk") {
      streamed += nlohmann::json::parse(event.data)["content"].get<std::string>();
    }
    if (event.name == "tool_result") {
      auto data = nlohmann::json::parse(event.data);
      EXPECT_EQ(data["tool"], "file_write");
      EXPECT_EQ(data["is_error"], false);
    }
    if (event.name == "done" && names.size() < 6) {
      EXPECT_EQ(event.data, R"({"done":true,"usage":{"input_tokens":7,"output_tokens":3}})");
    }
  }
  EXPECT_EQ(streamed, "All written.");
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), "tool_use");
  EXPECT_NE(std::ranges::find(names, "tool_input"), names.end());
  EXPECT_NE(std::ranges::find(names, "tool_result"), names.end());
  EXPECT_EQ(names.back(), "done");
  EXPECT_TRUE(fs::exists(*entry(agent_).manifest.workspace / "note.txt"));
}

TEST_F(AgentStreamRoutesTest, RefusalsComeBeforeTheStream) {
  auto huge = stream(std::string(36, 'x'), {{"message", std::string(65'537, 'a')}});
  EXPECT_EQ(huge.status, 400);  // the id is read first
  auto too_long =
      stream("00000000-0000-4000-8000-000000000000", {{"message", std::string(65'537, 'a')}});
  EXPECT_EQ(too_long.status, 413);
  auto missing = stream("00000000-0000-4000-8000-00000000000A", {{"message", "hi"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("00000000-0000-4000-8000-00000000000A."), std::string::npos);
  EXPECT_EQ(call("POST", "/api/agents/" + agent_ + "/message/stream", "{}",
                 {"Content-Type: application/json"})
                .status,
            422);
  // An empty turn would have the model answer the conversation so far once more.
  for (const std::string text : {"", " \n\t "}) {
    auto empty = stream(agent_, {{"message", text}});
    EXPECT_EQ(empty.status, 400) << empty.body;
    const nlohmann::json expected = {
        {"error", "Empty message"},
        {"detail", "Message must not be empty."},
        {"hint", "Type a message, or attach a file or a voice recording."},
        {"path", "/api/agents/:id/message/stream"},
        {"request_id", empty.header("x-request-id")}};
    EXPECT_EQ(empty.body, expected.dump());
  }
  EXPECT_EQ(provider_.requests().size(), 0u);  // no refusal reached the model
}

TEST_F(AgentStreamRoutesTest, AClientThatHangsUpLeavesTheTurnToFinishAndBeStored) {
  // The first answer trickles its text and only then names a tool; the client leaves as soon
  // as the first text arrives.
  auto first = ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"call_1", "file_write", {{"path", "unseen.txt"}, {"content", "x"}}}});
  first.text = std::string(200, 'a');
  first.delta_bytes = 20;
  const std::size_t size =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, first).size();
  for (std::size_t at = size / 8; at < size; at += size / 8) first.split_at.push_back(at);
  first.pause_between_pieces = 200ms;
  provider_.enqueue(first);
  provider_.enqueue(ScriptedReply::of_text("Written while you were away."));

  auto left = post_and_hang_up("/api/agents/" + agent_ + "/message/stream",
                               R"({"message":"write it"})", "event: chunk");
  ASSERT_EQ(left.status, 200) << left.body;
  ASSERT_NE(left.body.find("event: chunk"), std::string::npos) << left.body;
  EXPECT_EQ(left.body.find("Written while"), std::string::npos);

  ASSERT_TRUE(turn_settled(agent_, 2));
  EXPECT_TRUE(fs::exists(*entry(agent_).manifest.workspace / "unseen.txt"));
  const auto stored = stored_session(agent_);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front(), "User: write it");
  EXPECT_EQ(stored.back(), "Assistant: Written while you were away.");
}

// A provider that closes its stream after the first piece: the turn fails, the client is told
// why in the error phase (the cause the plain message route gives in its error's detail), and
// the piece is not stored as the agent's answer.
TEST_F(AgentStreamRoutesTest, AStreamCutByTheProviderEndsWithTheCauseAndStoresNoAnswer) {
  provider_.enqueue(ScriptedReply::of_raw(
      200, "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hal\"}}]}\n\n",
      "text/event-stream"));

  auto reply = stream(agent_, {{"message", "tell me"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::optional<nlohmann::json> failed;
  for (const auto& event : events_of(reply.body)) {
    if (event.name != "phase") continue;
    auto data = nlohmann::json::parse(event.data);
    if (data["phase"] == "error") failed = data;
  }
  ASSERT_TRUE(failed) << reply.body;
  EXPECT_EQ((*failed)["detail"],
            "LLM driver error: Request failed: HTTP error: the stream ended before the reply was "
            "complete \u2014 raw: HTTP error: the stream ended before the reply was complete")
      << reply.body;
  ASSERT_TRUE(turn_settled(agent_, 1));
  EXPECT_EQ(stored_session(agent_), (std::vector<std::string>{"User: tell me"}));
}

}  // namespace
}  // namespace velmiros::api
