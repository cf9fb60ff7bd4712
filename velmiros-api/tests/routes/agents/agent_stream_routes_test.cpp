// The streaming chat route over real HTTP against the fake provider: the events of a turn with
// a tool call in order and in their exact form, the refusals before the stream starts, a client
// that hangs up mid-turn (the turn still runs its tool and stores its answer), and a provider
// that cuts its stream (the turn fails with its cause); an agent on the native inference stack
// against the fake inference server, whose planned turn streams its phases and plan steps and
// moves the planner counters of the metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/fake_infer_server.hpp"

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
  // The first answer trickles its text, far more pieces than the event channel holds, and only
  // then names a tool; the client leaves as soon as the first text arrives. Every later event
  // finds the channel closed at once instead of waiting for a reader that never comes.
  auto first = ScriptedReply::of_tool_calls(
      {ScriptedToolCall{"call_1", "file_write", {{"path", "unseen.txt"}, {"content", "x"}}}});
  first.text = std::string(2000, 'a');
  first.delta_bytes = 10;
  const std::size_t size =
      test_support::render_reply_sse(test_support::ProviderWire::OpenAi, first).size();
  for (std::size_t at = size / 8; at < size; at += size / 8) first.split_at.push_back(at);
  first.pause_between_pieces = 200ms;
  provider_.enqueue(first);
  provider_.enqueue(ScriptedReply::of_text("Written while you were away."));
  provider_.enqueue(ScriptedReply::of_text("Still here."));
  base::LogCapture capture;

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
  EXPECT_TRUE(capture.contains(
      base::LogLevel::warn,
      "Stream consumer disconnected \u2014 continuing tool loop but will not stream further"));

  // The agent is free for its next message.
  auto next = call("POST", "/api/agents/" + agent_ + "/message", R"({"message":"still there?"})",
                   {"Content-Type: application/json"});
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(nlohmann::json::parse(next.body).value("response", ""), "Still here.");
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

// The value of one sample line of the metrics text ("<name> <value>"); 0 when it is absent.
std::uint64_t metric_value(const std::string& text, const std::string& sample) {
  const auto at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + sample.size() + 2));
}

class PlannedStreamRoutesTest : public AgentStreamRoutesTest {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : kVariables) {
      base::process_env().set(name, value.empty() ? infer_.base_url() : std::string(value));
    }
    AgentStreamRoutesTest::SetUp();
  }
  void TearDown() override {
    AgentStreamRoutesTest::TearDown();
    for (const auto& [name, value] : kVariables) base::process_env().remove(name);
  }
  // The inference server's address goes where the value is empty.
  static constexpr std::pair<const char*, std::string_view> kVariables[] = {
      {"VELMIR_NATIVE_INFER_URL", ""},
      {"VELMIR_PLANNER_MODE", "1"},
      {"VELMIR_INFER_SESSION_MODE", "off"}};
  test_support::FakeInferServer infer_;
};

// The streamed turn of an agent on the native inference stack, through the route: the phases
// of the planner and the server, the plan's step as a tool call, then the plan's answer and
// the end, in this order; the answer is stored and the planner counters move.
TEST_F(PlannedStreamRoutesTest, APlannedTurnStreamsItsStepsInOrderAndMovesThePlannerCounters) {
  const auto planner = spawn("planner", [](types::AgentManifest& manifest) {
    manifest.model.provider = "veskcode";
    manifest.model.model = "veskcode";
  });
  ASSERT_FALSE(planner.empty());
  {
    std::ofstream note(*entry(planner).manifest.workspace / "note.txt");
    note << "buy milk";
  }
  auto plan = test_support::InferReply::answer_value("", 20, 5);
  plan["output"]["structured"] = {
      {"kind", "deterministic_plan"},
      {"plan",
       {{"steps", {{{"id", "read"}, {"tool", "file_read"}, {"args", {{"path", "note.txt"}}}}}},
        {"confidence", 0.8}}}};
  infer_.enqueue(test_support::InferReply::stream(
      {{{"stream", true}, {"phase", "planning"}, {"detail", "one step"}}}, plan));
  const auto before = get("/api/metrics").body;

  auto reply = stream(planner, {{"message", "read the note file in my workspace"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> seen;
  for (const auto& event : events_of(reply.body)) {
    if (event.name.empty()) continue;
    auto data = nlohmann::json::parse(event.data);
    if (event.name == "phase") {
      seen.push_back("phase " + data["phase"].get<std::string>() + " " +
                     data["detail"].get<std::string>());
    } else if (event.name == "tool_use" || event.name == "tool_input" ||
               event.name == "tool_result") {
      seen.push_back(event.name + " " + data["id"].get<std::string>() + " " +
                     data["tool"].get<std::string>());
    } else {
      seen.push_back(event.name + " " + event.data);
    }
  }
  const std::string answer = "Plan completed (1 steps).\n{\n  \"output\": ";
  ASSERT_EQ(seen.size(), 11u) << reply.body;
  const std::vector<std::string> expected_head = {
      "phase planner native planner path selected; streaming final result",
      "phase planner Building agent snapshot\u2026",
      "phase planner Calling infer (streaming)\u2026",
      "phase planning one step",
      "phase iteration Step 1/1 \u2014 file_read \u00b7 running",
      "tool_use ptool_0 file_read",
      "tool_input ptool_0 file_read",
      "tool_result ptool_0 file_read",
      "phase iteration Step 1/1 \u2014 file_read \u00b7 completed"};
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 9), expected_head);
  EXPECT_TRUE(seen[9].starts_with("chunk ")) << seen[9];
  const auto chunk = nlohmann::json::parse(seen[9].substr(6));
  EXPECT_TRUE(chunk["content"].get<std::string>().starts_with(answer)) << seen[9];
  EXPECT_NE(chunk["content"].get<std::string>().find("buy milk"), std::string::npos);
  EXPECT_EQ(seen[10], R"(done {"done":true,"usage":{"input_tokens":20,"output_tokens":5}})");

  const auto requests = infer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/velmir/v1/infer/stream");
  EXPECT_TRUE(provider_.requests().empty());  // the plan answered; no model was asked
  ASSERT_TRUE(turn_settled(planner, 0));
  const auto stored = stored_session(planner);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.back(), "Assistant: " + chunk["content"].get<std::string>());

  const auto after = get("/api/metrics").body;
  for (const std::string sample : {"marlquin_planner_native_infer_attempts_total",
                                   "marlquin_planner_plan_executor_completed_total",
                                   "marlquin_planner_step_dispatched_total{tool=\"file_read\"}",
                                   "marlquin_planner_step_success_total{tool=\"file_read\"}"}) {
    EXPECT_EQ(metric_value(after, sample), metric_value(before, sample) + 1) << sample;
  }
  EXPECT_EQ(metric_value(after, "marlquin_planner_native_infer_http_errors_total"),
            metric_value(before, "marlquin_planner_native_infer_http_errors_total"));
}

}  // namespace
}  // namespace velmiros::api
